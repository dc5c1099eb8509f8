#include "sim/Simarmfpga.h"

#include <algorithm>

#include "loader/shared/Motorconstants.h"

namespace sim {

namespace {

constexpr std::uint8_t kMax10 = 0x10;
constexpr std::uint8_t kLattice = 0x20;
constexpr std::int32_t kCountdownStart = 1000;
constexpr std::int32_t kCountdownEnd = 20;
// Register 202 falls by one every this many milliseconds after programming.
constexpr std::uint64_t kSettleStepMs = 50;
constexpr std::uint32_t kSettleStart = 0x00100000;

// CRC-16/MODBUS one bit at a time (reflected 0xA001, start 0xFFFF): the
// checksum the booter keeps of its FPGA image.
std::uint16_t ModbusCrc(const Bytes& data) {
  std::uint32_t crc = 0xFFFF;
  for (std::uint8_t b : data) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1u) ? (crc >> 1) ^ 0xA001u : crc >> 1;
  }
  return static_cast<std::uint16_t>(crc);
}

}  // namespace

ArmFpgaRole::ArmFpgaRole(MotorCore& core, BootloaderRole& bootloader, YmodemRole& ymodem)
    : m_(core), bootloader_(bootloader), ymodem_(ymodem) {
  bootloader_.SetFrameHook([this](const Frame& f, std::uint64_t t) { return OnFrame(f, t); });
}

void ArmFpgaRole::Hear(std::uint8_t b, std::uint64_t t, std::uint64_t) {
  if (!Active()) return;
  if (filled_ == window_.size()) {
    std::rotate(window_.begin(), window_.begin() + 1, window_.end());
    window_.back() = b;
  } else {
    window_[filled_++] = b;
  }
  if (filled_ < window_.size() || window_ != motor::ARM_BAUD_ANNOUNCE) return;
  filled_ = 0;
  if (m_.Fires(Fault::ArmBaudIgnored)) return;
  const std::size_t index = std::min<std::size_t>(static_cast<std::size_t>(std::max(m_.sc.armBaudIndex, 0)),
                                                  motor::ArmBaudTable.size() - 1);
  m_.SetMode(MotorMode::Bootloader, motor::ArmBaudTable[index], t);
}

bool ArmFpgaRole::OnFrame(const Frame& f, std::uint64_t t) {
  if (!Active()) return false;
  // Still writing the ARM image to its flash.
  if (t < deafUntilNs_) return true;
  switch (f.first - motor::BL_FRAME_BASE) {
    case motor::BL_ARM_PREPARE:
      if (!m_.Fires(Fault::NoArmPrepare)) bootloader_.ReplyFrame(f.first, {}, t);
      return true;
    case motor::BL_SET_BAUD: {
      // This booter reads the index in the ARM rates: the ARM road sends it
      // when the announcement was missed.
      if (f.data.size() != 1 || f.data[0] >= motor::ArmBaudTable.size()) return true;
      const int baud = motor::ArmBaudTable[f.data[0]];
      bootloader_.ReplyFrame(f.first, {}, t);
      m_.After(t, [this, baud](std::uint64_t at) {
        if (m_.mode == MotorMode::Bootloader) m_.SetMode(MotorMode::Bootloader, baud, at);
      });
      return true;
    }
    case motor::BL_LOAD_ARM:
    case motor::BL_LOAD_EPP: {
      // BL_LOAD_EPP with its 4-byte header writes EPP data (the flash road).
      if (!f.data.empty()) return false;
      ymodem_.Begin(f.first, t, [this](const ReceivedImage& image, std::uint64_t at) { OnImage(image, at); });
      return true;
    }
    case motor::BL_START_APP:
      if (fpgaPending_ && m_.sc.fpgaKind == kMax10) StartProgramming(t);
      // The bootloader starts the application as for every type.
      return false;
    default:
      return false;
  }
}

void ArmFpgaRole::OnImage(const ReceivedImage& image, std::uint64_t t) {
  if (image.command == motor::BL_FRAME_BASE + motor::BL_LOAD_ARM) {
    deafUntilNs_ = t + MsToNs(m_.sc.armFlashMs);
    return;
  }
  const std::uint16_t crc = ModbusCrc(image.data);
  if (m_.sc.fpgaKind == kMax10 || m_.sc.fpgaKind == kLattice) m_.sc.fpgaChecksum = crc;
  if (m_.sc.fpgaKind == kMax10) {
    fpgaPending_ = true;
    fpgaCrc_ = crc;
  }
}

void ArmFpgaRole::StartProgramming(std::uint64_t t) {
  fpgaPending_ = false;
  programming_ = true;
  programStartNs_ = t;
  stall_ = m_.Fires(Fault::FpgaCountdownStall);
  mismatch_ = m_.Fires(Fault::FpgaChecksumMismatch);
  Tick(t);
}

void ArmFpgaRole::Tick(std::uint64_t now) {
  if (!programming_ || now < programStartNs_) return;
  const std::uint64_t elapsedMs = (now - programStartNs_) / kNsPerMs;
  const std::uint64_t total = m_.sc.fpgaProgramMs;
  // The countdown falls to 20 in the first three quarters of the time and
  // stays there, busy, while the firmware checks what it programmed; then it
  // drops to 0 with the checksum in register 155, all at one moment. The
  // watch reads the countdown, the status and the checksum one after the
  // other: a countdown that jumped from above 20 to done between two of its
  // reads would look like a programming that stopped half way.
  std::int32_t countdown = 0;
  if (elapsedMs < total) {
    const std::uint64_t fallMs = std::max<std::uint64_t>(1, total * 3 / 4);
    const std::uint64_t fallen = std::min<std::uint64_t>(elapsedMs, fallMs) * kCountdownStart / fallMs;
    countdown = std::max<std::int32_t>(kCountdownEnd, kCountdownStart - static_cast<std::int32_t>(fallen));
  }
  if (stall_) countdown = std::max(countdown, m_.sc.fpgaStallAt);
  const bool done = !stall_ && countdown == 0;
  const std::uint32_t checksum = mismatch_ ? static_cast<std::uint32_t>(fpgaCrc_ ^ 0x0F0Fu) : fpgaCrc_;
  m_.regs[motor::REG_FPGA_COUNTDOWN] = MotorCore::Register{static_cast<std::uint32_t>(countdown), 4};
  m_.regs[motor::REG_FPGA_STATUS] = MotorCore::Register{done ? 0u : 1u, 4};
  m_.regs[motor::REG_FPGA_CHECKSUM] = MotorCore::Register{done ? checksum : 0xFFFFFFFFu, 4};
  // Register 202 begins to fall once programming has ended.
  const std::uint64_t sinceDoneMs = done && elapsedMs > total ? elapsedMs - total : 0;
  m_.regs[motor::REG_FPGA_SETTLE] = MotorCore::Register{
      kSettleStart - static_cast<std::uint32_t>(std::min<std::uint64_t>(sinceDoneMs / kSettleStepMs, kSettleStart)), 4};
}

}  // namespace sim
