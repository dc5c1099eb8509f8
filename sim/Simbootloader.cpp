#include "sim/Simbootloader.h"

#include <algorithm>

#include "loader/shared/Checksums.h"
#include "loader/shared/Frameformat.h"

namespace sim {

void BootloaderRole::Hear(std::uint8_t b, std::uint64_t t, std::uint64_t quietNs) {
  // A write's payload: raw bytes, neither frames nor the catch pattern.
  if (flash_.Receiving() && flash_.Feed(b, t, quietNs)) return;
  if (quietNs >= MsToNs(m_.sc.gapResetMs)) frames_.Reset();
  FeedCatch(b, quietNs >= MsToNs(m_.sc.catchBurstGapMs), t);
  if (frames_.Feed(b) == ParseResult::Done) OnFrame(frames_.Message(), t);
}

void BootloaderRole::Tick(std::uint64_t now) {
  flash_.Tick(now);
  // A motor that left its bootloader says nothing more of its catch.
  if (m_.mode != MotorMode::Bootloader) heldAnswers_.clear();
  for (auto it = heldAnswers_.begin(); it != heldAnswers_.end();) {
    if (it->dueNs > now) {
      ++it;
      continue;
    }
    m_.SendAhead(Bytes{it->answer}, it->dueNs);
    it = heldAnswers_.erase(it);
  }
}

void BootloaderRole::Reset() {
  frames_.Reset();
  flash_.Reset();
  ResetCatch();
}

void BootloaderRole::ResetCatch() {
  expectKnock_ = false;
  pairs_ = 0;
  answeredBurst_ = false;
}

bool BootloaderRole::AcceptsSetBaud() const {
  if (m_.sc.acceptSetBaud >= 0) return m_.sc.acceptSetBaud != 0;
  switch (m_.sc.bootloaderType) {
    case 2: case 3: case 4: case 7: return true;
    default: return false;
  }
}

void BootloaderRole::FeedCatch(std::uint8_t b, bool newBurst, std::uint64_t t) {
  const motor::CatchValues cv = CatchValuesOf(m_.sc);
  if (cv.catchBaud == 0) return;
  if (newBurst) ResetCatch();
  if (b == 0xFF) {
    expectKnock_ = true;
    return;
  }
  if (expectKnock_ && b == cv.knockByte) {
    expectKnock_ = false;
    ++pairs_;
    if (pairs_ >= m_.sc.catchPairs && !answeredBurst_) {
      // One answer per burst of the pattern, not one per pair.
      answeredBurst_ = true;
      // Caught already (by the pattern or a frame): it waits for the greeting.
      if (m_.caught && m_.sc.catchAnswer == CatchAnswer::OnceThenHello) return;
      if (m_.Fires(Fault::Silent) || m_.Fires(Fault::NeverAnswerCatch)) return;
      m_.MarkCaught();
      if (m_.Fires(Fault::CatchAnswerLate)) {
        // Not queued behind what comes next: it goes out on its own when due.
        heldAnswers_.push_back(HeldAnswer{cv.answerByte, t + MsToNs(m_.sc.replyLateMs)});
        return;
      }
      m_.Send(Bytes{cv.answerByte}, t);
    }
    return;
  }
  ResetCatch();
}

void BootloaderRole::ReplyFrame(std::uint8_t first, const Bytes& data, std::uint64_t t, bool badChecksum) {
  SendReply(first, FrameBytes(first, data), {}, t, badChecksum);
}

void BootloaderRole::SendReply(std::uint8_t first, Bytes reply, const Bytes& tail, std::uint64_t t, bool badChecksum) {
  if (m_.Fires(Fault::WrongFirstByte)) reply[0] = static_cast<std::uint8_t>(reply[0] + 1);
  // The generic fault counts this reply whether or not it is broken already.
  if (m_.Fires(Fault::BadFrameChecksum) || badChecksum) reply.back() = static_cast<std::uint8_t>(reply.back() + 1);
  // What the line does to a reply on its way: it counts only the replies selected.
  const bool selected = m_.sc.faultReplyFirst == 0 || m_.sc.faultReplyFirst == first;
  if (selected && m_.Fires(Fault::ReplyLost)) {
    // The bootloader answered; nothing of it reaches the program.
    m_.replied = true;
    return;
  }
  if (selected && m_.Fires(Fault::ReplyBadChecksum)) reply.back() = static_cast<std::uint8_t>(reply.back() + 1);
  reply.insert(reply.end(), tail.begin(), tail.end());
  if (selected && m_.Fires(Fault::ReplyLate)) t += MsToNs(m_.sc.replyLateMs);
  if (selected && m_.Fires(Fault::NoiseBeforeReply)) reply.insert(reply.begin(), m_.sc.noiseByte);
  if (selected && m_.Fires(Fault::ReplyDoubled)) {
    const Bytes once = reply;
    if (m_.sc.replyDoubledGapMs > 0) {
      m_.Send(reply, t);
      m_.Send(once, t + MsToNs(m_.sc.replyDoubledGapMs));
      return;
    }
    reply.insert(reply.end(), once.begin(), once.end());
  }
  m_.Send(reply, t);
}

Bytes BootloaderRole::InfoBytes() const {
  const Scenario& sc = m_.sc;
  const int hwId = sc.hardwareId >= 0 ? sc.hardwareId : sc.hardwareType;
  // A third-generation bootloader tells its hardware revision where an
  // older one tells its FPGA kind.
  const bool revision = sc.hardwareRevision >= 0;
  return Bytes{static_cast<std::uint8_t>(sc.versionWord >> 8),
               static_cast<std::uint8_t>(sc.versionWord),
               static_cast<std::uint8_t>(sc.booterVersion),
               static_cast<std::uint8_t>(hwId),
               0,
               revision ? static_cast<std::uint8_t>(sc.hardwareRevision) : sc.fpgaKind,
               revision ? static_cast<std::uint8_t>(sc.hardwareRevision >> 8) : std::uint8_t{0},
               0,
               static_cast<std::uint8_t>(sc.fpgaChecksum >> 8),
               static_cast<std::uint8_t>(sc.fpgaChecksum)};
}

void BootloaderRole::OnFrame(const Frame& f, std::uint64_t t) {
  if (m_.HungUp()) return;
  m_.frameLog.push_back(FrameRecord{ToMs(t), f.first, f.data, false});
  const std::size_t recIndex = m_.frameLog.size() - 1;
  if (m_.Fires(Fault::Silent) || m_.Fires(Fault::DropFrame)) return;
  const bool selected = m_.sc.faultReplyFirst == 0 || m_.sc.faultReplyFirst == f.first;
  if (selected && m_.Fires(Fault::DiesAtFrame)) {
    m_.Die(t);
    return;
  }
  m_.MarkCaught();
  // A valid frame at the new rate confirms a baud change.
  m_.Disarm(MotorCore::TimerKind::BaudFallback);
  m_.replied = false;
  HandleFrame(f, t);
  m_.frameLog[recIndex].answered = m_.replied;
}

void BootloaderRole::HandleFrame(const Frame& f, std::uint64_t t) {
  if (hook_ && hook_(f, t)) return;
  if (f.first == motor::BL_RAW_SERIAL_READ) {
    const std::uint32_t serial = m_.regs[motor::REG_SERIAL_NUMBER].value;
    const Bytes data{static_cast<std::uint8_t>(serial), static_cast<std::uint8_t>(serial >> 8),
                     static_cast<std::uint8_t>(serial >> 16), static_cast<std::uint8_t>(serial >> 24)};
    if (m_.Fires(Fault::ShortSerialReply)) {
      // The length byte promises four serial bytes; only two come.
      m_.Send(Bytes{motor::BL_RAW_SERIAL_READ, 4, data[0], data[1]}, t);
      return;
    }
    ReplyFrame(motor::BL_RAW_SERIAL_READ, data, t);
    return;
  }
  if (f.first == motor::BL_RAW_SERIAL_WRITE) {
    if (f.data.size() < 4) return;
    m_.serialWrites.push_back({f.data[0], f.data[1], f.data[2], f.data[3]});
    m_.regs[motor::REG_SERIAL_NUMBER] =
        MotorCore::Register{static_cast<std::uint32_t>(f.data[0]) << 24 | static_cast<std::uint32_t>(f.data[1]) << 16 |
                                static_cast<std::uint32_t>(f.data[2]) << 8 | f.data[3],
                            4};
    ReplyFrame(motor::BL_RAW_SERIAL_WRITE, {}, t);
    return;
  }
  if (HandleCustom(f, t)) return;
  const int command = f.first - motor::BL_FRAME_BASE;
  switch (command) {
    case motor::BL_HELLO:
      ReplyFrame(f.first, {}, t);
      return;
    case motor::BL_INFO:
      if (m_.Fires(Fault::InfoSilent)) return;
      ReplyFrame(f.first, InfoBytes(), t);
      return;
    case motor::BL_VERSION: {
      if (m_.Fires(Fault::VersionSilent)) return;
      const std::uint32_t v = m_.sc.fullVersion;
      ReplyFrame(f.first,
                 Bytes{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
                       static_cast<std::uint8_t>(v >> 24)},
                 t);
      return;
    }
    case motor::BL_SET_BAUD: {
      if (!AcceptsSetBaud() || f.data.empty() || f.data[0] >= motor::UpdateBaudTable.size()) return;
      const int baud = motor::UpdateBaudTable[f.data[0]];
      ReplyFrame(f.first, {}, t);
      // The new rate holds from the end of the reply on.
      m_.After(t, [this, baud](std::uint64_t at) {
        if (m_.mode != MotorMode::Bootloader) return;
        m_.SetMode(MotorMode::Bootloader, baud, at);
        if (m_.sc.baudFallbackMs > 0 && baud != CatchBaudOf(m_.sc)) {
          m_.Arm(MotorCore::TimerKind::BaudFallback, at + MsToNs(m_.sc.baudFallbackMs));
        }
      });
      return;
    }
    case motor::BL_READ_BLOCK: {
      if (f.data.size() < 5) return;
      const std::uint32_t address = static_cast<std::uint32_t>(f.data[0]) << 16 |
                                    static_cast<std::uint32_t>(f.data[1]) << 8 | f.data[2];
      const std::uint32_t length = static_cast<std::uint32_t>(f.data[3]) << 8 | f.data[4];
      // A bootloader that answers from an old copy of its flash.
      const bool stale = m_.Fires(Fault::StaleReadBack);
      Bytes block = (stale ? m_.flashBeforeErase : m_.flash).Read(address, length);
      const std::uint8_t none = 0;
      std::uint32_t check = FlashCheckWord(m_.sc.booterVersion, block.empty() ? &none : block.data(), length);
      if (m_.Fires(Fault::CorruptCheckWord)) check ^= 0x00000001u;
      for (int i = 0; i < 4; ++i) block.push_back(static_cast<std::uint8_t>(check >> (8 * i)));
      // Or with the reply it gave to the read before, whole and valid.
      if (!lastBlockReply_.empty() && m_.Fires(Fault::BlockReplyRepeated)) block = lastBlockReply_;
      lastBlockReply_ = block;
      // The acknowledge frame and the block behind it are one reply.
      SendReply(f.first, FrameBytes(f.first, {}), block, t);
      return;
    }
    case motor::BL_START_APP:
      if (m_.sc.booterVersion >= 50) {
        ReportFpgaLoad(t);
        return;
      }
      m_.After(t, [this](std::uint64_t at) {
        if (m_.sc.startAppDelayMs == 0) {
          m_.Disarm(MotorCore::TimerKind::CatchWindow);
          m_.Disarm(MotorCore::TimerKind::BaudFallback);
          m_.SetMode(MotorMode::Firmware, m_.sc.runningBaud, at);
        } else {
          m_.ResetInto(MotorMode::Firmware, m_.sc.startAppDelayMs, at);
        }
      });
      return;
    default:
      // Erase and block writes; the ARM and FPGA roads are not modelled yet:
      // their frames go unanswered.
      flash_.HandleFrame(f, t);
      return;
  }
}

bool BootloaderRole::HandleCustom(const Frame& f, std::uint64_t t) {
  if (f.first != CUSTOM_ECHO_FIRST) return false;
  if (m_.Fires(Fault::CustomSilent)) return true;
  const std::size_t n = std::min<std::size_t>(f.data.size(), motor::MAX_REPLY_DATA);
  ReplyFrame(f.first, Bytes(f.data.begin(), f.data.begin() + static_cast<std::ptrdiff_t>(n)), t);
  return true;
}

void BootloaderRole::ReportFpgaLoad(std::uint64_t t) {
  // Bootloaders from version 50 load the FPGA after the start command and
  // report its progress before the firmware runs.
  const std::uint8_t first = static_cast<std::uint8_t>(motor::BL_FRAME_BASE + motor::BL_FPGA_PROGRESS);
  const std::uint64_t step = MsToNs(m_.sc.fpgaReportStepMs);
  std::uint64_t at = t;
  if (m_.Fires(Fault::FpgaReportStuck)) {
    // Stays at half way for a long time (then falls silent, still in its bootloader).
    for (int i = 0; i < kStuckReports; ++i) {
      at += step;
      ReplyFrame(first, Bytes{50}, at);
    }
    return;
  }
  for (int value : m_.sc.fpgaReport) {
    at += step;
    const bool broken = m_.Fires(Fault::FpgaReportBroken);
    ReplyFrame(first, Bytes{static_cast<std::uint8_t>(value)}, at, broken);
  }
  m_.After(at, [this](std::uint64_t when) {
    m_.Disarm(MotorCore::TimerKind::CatchWindow);
    m_.Disarm(MotorCore::TimerKind::BaudFallback);
    m_.ResetInto(MotorMode::Firmware, m_.sc.startAppDelayMs, when);
  });
}

}  // namespace sim
