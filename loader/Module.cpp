// The module firmware road (booter type 8): no bootloader is caught. The
// running motor firmware is found at its baud rate, its module is brought
// into a ready state through register writes, and the module image goes over
// in 128-byte module data frames; a result register tells how it ended.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "loader/Tvexload.h"
#include "platform/Clock.h"
#include "platform/Console.h"

namespace {

constexpr std::uint8_t kAddress = motor::BROADCAST_ADDRESS;
constexpr int kBaudSearchTries = 20;
constexpr int kFirstBaudIndex = 2;
constexpr int kStatusReadTries = 20;
constexpr int kResetPasses = 5;
constexpr std::uint32_t kModuleWaitMs = 2000;
constexpr int kResultReadTries = 20;
// Reads change nothing in the module: one that fails is tried again.
constexpr int kReadTries = 5;
constexpr std::uint32_t kWaitPollMs = 10;
constexpr int kFrameTimeoutFactor = 40;
constexpr unsigned kFrameWaitMs = 4000;
constexpr int KIND_INFO = 1;
constexpr std::size_t kInfoRecordSize = 16;
constexpr std::size_t kInfoWordOffset = 108;

// The module's waits poll the clock; a termination request ends them early (false).
bool ModuleWait(const TVexLoad& loader, std::uint32_t ms) {
  const std::uint32_t start = platform::GetTickCount();
  while (platform::GetTickCount() - start < ms) {
    if (loader.Terminated()) return false;
    platform::ProcessMessages();
    platform::Sleep(kWaitPollMs);
  }
  return true;
}

// The information record of the 0x5A frame: the number of blocks left after
// the information block, minus 1, and the word at offset 108 of the
// information block's payload, both little-endian, then zeros. A payload too
// short for that word gives 0 for every byte it lacks; nothing is read past it.
std::array<std::uint8_t, kInfoRecordSize> InfoRecord(const std::vector<std::uint8_t>& infoBlock, std::size_t blocksLeft) {
  std::array<std::uint8_t, kInfoRecordSize> record{};
  const std::uint16_t count = static_cast<std::uint16_t>(blocksLeft - 1);
  record[0] = static_cast<std::uint8_t>(count);
  record[1] = static_cast<std::uint8_t>(count >> 8);
  const std::size_t payloadSize = infoBlock.size() > RECORD_HEADER_SIZE ? infoBlock.size() - RECORD_HEADER_SIZE : 0;
  const std::uint8_t* payload = infoBlock.data() + RECORD_HEADER_SIZE;
  record[2] = kInfoWordOffset < payloadSize ? payload[kInfoWordOffset] : 0;
  record[3] = kInfoWordOffset + 1 < payloadSize ? payload[kInfoWordOffset + 1] : 0;
  return record;
}

}  // namespace

int TVexLoad::PrepareModule() {
  try {
    TSerCom& port = Port();
    // The motor's rate is not known: probe the table's rates from 19200 on.
    std::size_t index = kFirstBaudIndex;
    for (int attempt = 0; attempt < kBaudSearchTries; ++attempt) {
      const int baud = motor::UpdateBaudTable[index];
      index = (index + 1) % motor::UpdateBaudTable.size();
      try {
        port.SetBaudRate(baud);
        // A late answer (to the serial-number read, or to the probe before at
        // another rate) must not be taken for this probe's acknowledge.
        DiscardInput();
        SendCommandByte(motor::CMD_DEFAULTS_CLOSE);
        SendByteWithComplement(kAddress);
        SendEndSync();
        WaitAck();
        break;
      } catch (...) {
        // No answer at this rate: the next one is tried.
      }
    }

    // Every request goes out on a line cleared of what waits: a late answer
    // to a request before is not read as this one's. A write is sent once,
    // as the module may act on it twice.
    auto read = [this](int reg) { return ReadRegisterTried(kAddress, reg, kReadTries); };
    auto write = [this](int reg, std::int32_t value) {
      DiscardInput();
      WriteRegister(kAddress, reg, true, value);
    };
    if (ReadModuleStatus() &&
        (static_cast<std::uint32_t>(read(motor::REG_MODULE_FLAGS)) & motor::MODULE_FLAG_NEEDS_RESET)) {
      write(motor::REG_MODULE_RESET, motor::MODULE_RESET_START);
      write(motor::REG_MODULE_COMMAND, motor::MODULE_CMD_PREPARE);
      write(motor::REG_MODULE_COMMAND, motor::MODULE_CMD_RESET);
      if (!ModuleWait(*this, kModuleWaitMs)) return 0;
      std::int32_t v = read(motor::REG_MODULE_RESET);
      for (int pass = 0; pass < kResetPasses && v != 0; ++pass) {
        v = read(motor::REG_MODULE_RESET);
        if (v == motor::MODULE_RESET_REPEAT) {
          write(motor::REG_MODULE_COMMAND, motor::MODULE_CMD_REPEAT);
          if (!ModuleWait(*this, kModuleWaitMs)) return 0;
        } else if (v == 0) {
          break;
        }
        write(motor::REG_MODULE_COMMAND, motor::MODULE_CMD_PREPARE);
        write(motor::REG_MODULE_COMMAND, motor::MODULE_CMD_RESET);
        if (!ModuleWait(*this, kModuleWaitMs)) return 0;
      }
      // Only a finished reset (0) lets the transfer begin; a module still
      // busy after the last pass is not ready for frames.
      if (v != 0) {
        Log("Module reset not finished, register 51 = " + std::to_string(v));
        return 0;
      }
    }
    write(motor::REG_MODULE_COMMAND, motor::MODULE_CMD_TRANSFER);
    return 1;
  } catch (...) {
    return 0;
  }
}

bool TVexLoad::ReadModuleStatus() {
  try {
    const std::int32_t v = ReadRegisterTried(kAddress, motor::REG_MODULE_STATUS, kStatusReadTries);
    return (static_cast<std::uint32_t>(v) & motor::MODULE_STATUS_BUSY) != 0;
  } catch (...) {
    return false;
  }
}

int TVexLoad::TransferModule() {
  Status(LS_TRANSFER, 0);
  const std::size_t startCount = blocks.size();
  try {
    std::size_t i = 0;
    while (i < blocks.size()) {
      const S_package_block header = blocks.Header(i);
      const std::uint16_t type = header.type;
      if (type != TYPE_MSP430FMW && type != TYPE_INFO) {
        ++i;
        continue;
      }
      ++dataBlocksSent;
      // A copy: the list frees the records' memory once its last entry is gone.
      const std::uint8_t* record = blocks[i];
      const std::vector<std::uint8_t> block(record, record + RECORD_HEADER_SIZE + header.length);
      blocks.erase(i);
      if (Terminated()) return -1;
      if (type == TYPE_MSP430FMW) {
        SendModuleFrame(block.data() + RECORD_HEADER_SIZE, header.length, 8);
        Status(LS_TRANSFER, static_cast<std::intptr_t>(static_cast<std::int64_t>(dataBlocksSent) * 100 /
                                                        static_cast<std::int64_t>(startCount)));
      } else {
        const auto infoRecord = InfoRecord(block, blocks.size());
        SendModuleFrame(infoRecord.data(), infoRecord.size(), KIND_INFO);
      }
    }
  } catch (...) {
    return 0;
  }
  Status(LS_TRANSFER, 100);
  return FinishModule();
}

void TVexLoad::SendModuleFrame(const std::uint8_t* data, std::size_t length, int kind) {
  TSerCom& port = Port();
  // The restore leaves the time-outs on, as every baud change before the
  // road set them: the result register is read right after the frames, and
  // a read with the time-outs off returns before the motor has answered.
  auto restore = [&port] {
    port.SetTimeoutFactor(1);
    port.SetTimeouts(true);
  };
  try {
    port.SetTimeoutFactor(kFrameTimeoutFactor);
    port.SetTimeouts(true);
    port.SetWaitTimeout(kFrameWaitMs);
    const std::uint8_t command = kind == KIND_INFO ? motor::CMD_MODULE_DATA_A : motor::CMD_MODULE_DATA_B;
    const std::size_t pieces = (length + motor::MODULE_FRAME_PIECE - 1) / motor::MODULE_FRAME_PIECE;
    for (std::size_t seq = 0; seq < pieces; ++seq) {
      std::uint8_t piece[motor::MODULE_FRAME_PIECE];
      std::memset(piece, 0xFF, sizeof piece);
      const std::size_t offset = seq * motor::MODULE_FRAME_PIECE;
      std::memcpy(piece, data + offset, std::min<std::size_t>(motor::MODULE_FRAME_PIECE, length - offset));

      DiscardInput();
      SendCommandByte(command);
      SendByteWithComplement(kAddress);
      SendByteWithComplement(static_cast<std::uint8_t>(motor::MODULE_FRAME_PIECE + 3));
      SendByteWithComplement(static_cast<std::uint8_t>(seq));
      for (std::uint8_t b : piece) SendByteWithComplement(b);
      SendByteWithComplement(0);
      SendByteWithComplement(0);
      SendEndSync();
      try {
        port.Receive(3);
        port.Poll();
      } catch (...) {
        throw 1;
      }
      WaitAck();
    }
  } catch (...) {
    try {
      restore();
    } catch (...) {
      // The frame's own failure is the one reported.
    }
    throw;
  }
  restore();
}

std::int32_t TVexLoad::FinishModule() {
  for (int attempt = 0; attempt < kResultReadTries; ++attempt) {
    if (!ModuleWait(*this, kModuleWaitMs)) return -1;
    try {
      DiscardInput();
      return ReadRegister(kAddress, motor::REG_MODULE_RESULT, true);
    } catch (...) {
    }
  }
  return -1;
}
