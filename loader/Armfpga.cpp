// The ARM and FPGA road of booter type 7: the ARM image by YMODEM at the ARM
// rate, the FPGA image unless the booter already holds one with the same
// CRC-16/MODBUS, and the watch over the firmware while it programs a MAX10.
#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "loader/Tvexload.h"
#include "loader/shared/Checksums.h"
#include "platform/Clock.h"

namespace {

constexpr int kPrepareTries = 40;
constexpr int kBaudTries = 10;
constexpr int kReplyTimeoutMs = 1000;
constexpr int kBooterRate = 19200;
constexpr std::size_t kDefaultArmBaudIndex = 3;

constexpr std::uint32_t kWatchWindowMs = 5000;
constexpr std::uint32_t kSettleWaitMs = 10000;
// A countdown that stops falling but stays below 1000 would move the watch's
// deadline on for ever (and its progress reports would keep the console's
// stall timer fresh): one that has not fallen for this long is a failure.
constexpr std::uint32_t kStallLimitMs = 60000;
constexpr std::int32_t kCountdownStart = 1000;
constexpr int kReadTries = 5;

std::string Hex(std::uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", digits, value);
  return text;
}

}  // namespace

TVexLoad::Collect TVexLoad::CollectImage(int blockType, std::vector<std::uint8_t>& image, std::uint16_t* fpgaCrc) {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const S_package_block header = blocks.Header(i);
    if (header.type == blockType) total += header.length;
  }
  // A YMODEM transfer states its size in 32 bits.
  if (total > std::numeric_limits<std::uint32_t>::max()) return Collect::TooLarge;
  image.clear();
  image.reserve(static_cast<std::size_t>(total));
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const S_package_block header = blocks.Header(i);
    if (header.type != blockType) continue;
    const std::uint8_t* payload = blocks.Payload(i);
    image.insert(image.end(), payload, payload + header.length);
    if (fpgaCrc) {
      for (std::uint32_t k = 0; k < header.length; ++k) *fpgaCrc = Crc16ModbusStep(payload[k], *fpgaCrc);
    }
    ++dataBlocksSent;
    if (Terminated()) return Collect::Terminated;
  }
  return Collect::Ok;
}

void TVexLoad::RemoveBlocks(int blockType) {
  for (std::size_t i = blocks.size(); i-- > 0;) {
    if (blocks.Header(i).type == blockType) blocks.erase(i);
  }
}

int TVexLoad::send_ARMimage(int blockType, int baudIndex) {
  serialNumber = 0;
  TSerCom& port = Port();
  port.Open();
  Log("send_ARMimage btype  = " + std::to_string(blockType));

  const bool armType = blockType == TYPE_DATA || blockType == TYPE_ARMCORTEX || blockType == TYPE_ARMLATTICE;
  if (!armType) blockType = TYPE_DATA;

  // Assembled before the booter is told anything, so that neither a
  // termination request nor a missing image leaves it half prepared.
  std::vector<std::uint8_t> image;
  const Collect collected = CollectImage(blockType, image, nullptr);
  if (collected == Collect::Terminated) return -1;
  // The motor would take an empty image for its new firmware.
  if (collected == Collect::TooLarge || image.empty()) {
    Log("No ARM image to send (btype  = " + std::to_string(blockType) + ")");
    return 0;
  }
  const auto total = static_cast<std::uint32_t>(image.size());

  if (armType) {
    SendFrame(motor::BL_ARM_PREPARE, nullptr, 0);
    // A booter that does not answer is not refused: the transfer shows it.
    for (int tries = 0; tries < kPrepareTries; ++tries) {
      try {
        ReadReply(motor::BL_ARM_PREPARE, kReplyTimeoutMs, nullptr);
        break;
      } catch (...) {
      }
    }
    port.Open();
  }

  for (std::uint8_t b : motor::ARM_BAUD_ANNOUNCE) port.PutByte(b);
  port.Send();

  const std::size_t index = baudIndex >= 0 && static_cast<std::size_t>(baudIndex) < motor::ArmBaudTable.size()
                                ? static_cast<std::size_t>(baudIndex)
                                : kDefaultArmBaudIndex;
  // A booter that missed the announcement is still at 19200; every second
  // failure asks it there with the baud frame. After the last try the road
  // goes on, and a booter that is not listening fails the transfer.
  for (int t = 0; t < kBaudTries; ++t) {
    try {
      port.Close();
      port.SetBaudRate(motor::ArmBaudTable[index]);
      port.Open();
      SendFrame(motor::BL_HELLO, nullptr, 0);
      ReadReply(motor::BL_HELLO, kReplyTimeoutMs, nullptr);
      break;
    } catch (...) {
      port.Close();
      port.SetBaudRate(kBooterRate);
      port.Open();
      if (t % 2 == 1) {
        try {
          const std::uint8_t data = static_cast<std::uint8_t>(baudIndex);
          SendFrame(motor::BL_SET_BAUD, &data, 1);
          ReadReply(motor::BL_SET_BAUD, kReplyTimeoutMs, nullptr);
        } catch (...) {
        }
      }
    }
  }

  SendFrame(motor::BL_LOAD_ARM, nullptr, 0);
  try {
    port.Open();
    return YmodemSend(image.data(), "kd34.bin", total) == total ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

int TVexLoad::send_fpgaimage(int blockType) {
  fpgaChecksumPackage = 0xFFFF;
  Log("send_fpgaimage btype  = " + std::to_string(blockType));

  std::vector<std::uint8_t> image;
  const Collect collected = CollectImage(blockType, image, &fpgaChecksumPackage);
  if (collected == Collect::Terminated) return -1;

  Log("Checksum reported from bootloader  = 0x" + Hex(fpgaChecksumBooter, 4));
  Log("Checksum from .zpk file = 0x" + Hex(fpgaChecksumPackage, 4));
  if (collected == Collect::TooLarge || image.empty()) {
    Log("No FPGA image to send (btype  = " + std::to_string(blockType) + ")");
    return 0;
  }
  // The blocks leave the list only once the booter holds their image, so
  // that a step tried again sends the same image.
  if (fpgaChecksumBooter == fpgaChecksumPackage) {
    Log("Checksum identical, FPGA update skipped");
    RemoveBlocks(blockType);
    return 2;
  }

  const auto total = static_cast<std::uint32_t>(image.size());
  SendFrame(motor::BL_LOAD_EPP, nullptr, 0);
  int result = 0;
  try {
    result = YmodemSend(image.data(), "FPGAimage.bin", total) == total ? 1 : 0;
  } catch (...) {
    result = 0;
  }
  if (result == 1) RemoveBlocks(blockType);
  return result;
}

int TVexLoad::MonitorMax10(int) {
  motorAddress = 255;
  TSerCom& port = Port();
  port.SetBaudRate(kBooterRate);
  const auto address = static_cast<std::uint8_t>(motorAddress);
  // Every request goes out on a line cleared of what waits, so that a late
  // answer is not read as the next one's.
  auto read = [this, address](int reg) {
    DiscardInput();
    return ReadRegister(address, reg, true);
  };
  // The reads after the poll judge a programming that has ended: one that
  // fails is tried again rather than ending a run whose work is done.
  auto readTried = [this, address](int reg) { return ReadRegisterTried(address, reg, kReadTries); };

  std::int32_t countdown = kCountdownStart;
  std::int32_t status = 1;
  std::int32_t checksum = -1;
  Status(LS_FPGA_BEGIN, 0);

  std::uint32_t windowStart = platform::GetTickCount();
  std::uint32_t lastFall = windowStart;
  std::int32_t lowest = countdown;
  bool stalled = false;
  while (countdown > 19 && platform::GetTickCount() - windowStart < kWatchWindowMs &&
         ((status & 1) != 0 || checksum == -1)) {
    if (platform::GetTickCount() - lastFall >= kStallLimitMs) {
      stalled = true;
      break;
    }
    try {
      countdown = read(motor::REG_FPGA_COUNTDOWN);
      status = read(motor::REG_FPGA_STATUS);
      checksum = read(motor::REG_FPGA_CHECKSUM);
      if (countdown > 500) read(motor::REG_FPGA_SETTLE);
      const std::uint32_t now = platform::GetTickCount();
      if (countdown < kCountdownStart) windowStart = now;
      if (countdown < lowest) {
        lowest = countdown;
        lastFall = now;
      }
      Status(LS_FPGA_PROGRESS, 100 - countdown / 10);
    } catch (...) {
      port.Open();
    }
  }

  // Unsigned: a checksum of -1 (nothing programmed) must not overflow a signed product.
  auto failureValue = [&] {
    const std::uint32_t v = static_cast<std::uint32_t>(checksum) * 65536u + static_cast<std::uint32_t>(status) * 256u +
                            static_cast<std::uint32_t>(countdown);
    return static_cast<std::intptr_t>(v);
  };

  if (!stalled && countdown < 21) {
    const auto first = static_cast<std::uint32_t>(readTried(motor::REG_FPGA_SETTLE));
    const std::uint32_t start = platform::GetTickCount();
    while (platform::GetTickCount() - start < kSettleWaitMs) {
      try {
        if (static_cast<std::uint32_t>(read(motor::REG_FPGA_SETTLE)) < first) break;
      } catch (...) {
        platform::Sleep(1);
      }
    }
    checksum = readTried(motor::REG_FPGA_CHECKSUM);
    Log("Checksum from Fmw reg. 155 = 0x" + Hex(static_cast<std::uint32_t>(checksum), 8));
    Log("Checksum from .zpk file = 0x" + Hex(fpgaChecksumPackage, 4));
    if (checksum == static_cast<std::int32_t>(fpgaChecksumPackage)) {
      Log("Checksum match OK");
      Status(LS_DONE, status);
      return 1;
    }
    Log("Checksum match NOT ok");
    Status(LS_FPGA_ERROR, failureValue());
    return -112;
  }

  if (stalled) Log("MAX10 programming stalled, reg49 has not fallen for 60 s");
  checksum = readTried(motor::REG_FPGA_CHECKSUM);
  Log("MAX10 programming failed, reg49, progress = " + std::to_string(countdown));
  Log("MAX10 programming failed, reg25, status = " + std::to_string(status));
  Log("MAX10 programming failed, reg155, checksum = 0x" + Hex(static_cast<std::uint32_t>(checksum), 8));
  Status(LS_FPGA_ERROR, failureValue());
  return 0;
}
