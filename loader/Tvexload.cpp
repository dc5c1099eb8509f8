#include "loader/Tvexload.h"

#include "loader/shared/Checksums.h"

std::atomic<std::uint8_t> CatchPhase{0};
std::atomic<std::uint8_t> CatchFailureCount{0};

TVexLoad::TVexLoad(int owner, TSerCom* port, LoaderStatusSink sink)
    : ownerHandle(owner), serialPort(port), statusSink(std::move(sink)) {
  if (serialPort) {
    serialPort->Open();
    Log("TVexLoad instance created, port openned : COM" + std::to_string(serialPort->GetPort()));
  } else {
    Log("TVexLoad instance created, no port");
  }
  Crc32Init();
}

TVexLoad::~TVexLoad() { StopThread(); }

const std::uint8_t* TVexLoad::GetBlock(int index) const {
  if (index < 0 || index >= static_cast<int>(blocks.size())) return nullptr;
  return blocks[static_cast<std::size_t>(index)]->data();
}

void TVexLoad::SetArmBaudIndex(unsigned index) { armBaudIndex = index <= 3 ? static_cast<int>(index) + 3 : 3; }

void TVexLoad::Status(int code, std::intptr_t value) {
  if (statusSink) statusSink(ownerHandle, MSG_LOADER_STATUS, code, value);
}

void TVexLoad::SetBootloaderType(int type) {
  bootloaderType = type;
  if (type >= 0 && type < static_cast<int>(motor::CatchTable.size())) {
    const motor::CatchValues& v = motor::CatchTable[static_cast<std::size_t>(type)];
    catchBaud = v.catchBaud;
    knockByte = v.knockByte;
    answerByte = v.answerByte;
  }
  enterCommand = motor::EnterCommand(type, hardwareType);
}

std::uint32_t TVexLoad::Crc16CcittStep(std::uint32_t crc, std::uint8_t b) { return ::Crc16CcittStep(crc, b); }
std::uint16_t TVexLoad::YmodemCrcStep(std::uint16_t crc, std::uint8_t b) { return ::YmodemCrcStep(crc, b); }
