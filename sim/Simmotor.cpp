#include "sim/Simmotor.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <fstream>
#include <limits>

#include "loader/shared/Checksums.h"
#include "loader/shared/Motorconstants.h"
#include "platform/Clock.h"
#include "platform/Pty.h"
#include "platform/Thread.h"

namespace sim {

namespace {

constexpr std::uint64_t kNsPerMs = 1000000u;
constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kLogLimit = 4u * 1024u * 1024u;  // bytes logged; later ones are still handled

struct FaultInfo {
  Fault fault;
  const char* name;
};
constexpr FaultInfo kFaultNames[] = {
    {Fault::Silent, "silent"},
    {Fault::WrongFirstByte, "wrong-first-byte"},
    {Fault::BadFrameChecksum, "bad-checksum"},
    {Fault::BadComplement, "bad-complement"},
    {Fault::WrongEndSync, "wrong-end-sync"},
    {Fault::ShortAck, "short-ack"},
    {Fault::WrongAckByte, "wrong-ack-byte"},
    {Fault::RefuseModuleCommand, "refuse-module"},
    {Fault::RefuseEnter, "refuse-enter"},
    {Fault::NeverAnswerCatch, "no-catch-answer"},
    {Fault::CorruptCheckWord, "bad-check-word"},
    {Fault::DropFrame, "drop-frame"},
    {Fault::ShortSerialReply, "short-serial-reply"},
    {Fault::ReadReplyLength6, "read-length-6"},
    {Fault::HangUp, "hang-up"},
};

// Clock time in nanoseconds: fine enough to pace a byte at 921600 baud.
std::uint64_t NowNs() { return platform::GetTickCount64() * kNsPerMs; }
std::uint32_t ToMs(std::uint64_t ns) { return static_cast<std::uint32_t>(ns / kNsPerMs); }

// One byte on the line: start bit, 8 data bits, stop bit.
std::uint64_t ByteNs(int rate) {
  const std::uint64_t r = rate > 0 ? static_cast<std::uint64_t>(rate) : 9600u;
  return 10000000000ull / r;
}

// What a receiver at another rate makes of a byte: never the byte itself, and
// (unlike any XOR) it does not keep a field and its complement matching.
std::uint8_t Garble(std::uint8_t b) { return static_cast<std::uint8_t>(b * 3u + 7u); }

int CatchBaudOf(const Scenario& s) {
  if (s.catchBaud > 0) return s.catchBaud;
  if (s.bootloaderType >= 0 && s.bootloaderType < static_cast<int>(motor::CatchTable.size())) {
    int baud = motor::CatchTable[static_cast<std::size_t>(s.bootloaderType)].catchBaud;
    if (baud > 0) return baud;
  }
  return s.runningBaud;
}

motor::CatchValues CatchValuesOf(const Scenario& s) {
  if (s.bootloaderType >= 0 && s.bootloaderType < static_cast<int>(motor::CatchTable.size())) {
    return motor::CatchTable[static_cast<std::size_t>(s.bootloaderType)];
  }
  return motor::CatchValues{0, 0, 0};
}

bool AcceptsSetBaud(const Scenario& s) {
  if (s.acceptSetBaud >= 0) return s.acceptSetBaud != 0;
  switch (s.bootloaderType) {
    case 2: case 3: case 4: case 7: return true;
    default: return false;
  }
}

}  // namespace

const char* FaultName(Fault fault) {
  for (const FaultInfo& f : kFaultNames) {
    if (f.fault == fault) return f.name;
  }
  return "?";
}

bool ParseFaultName(const std::string& name, Fault& fault) {
  for (const FaultInfo& f : kFaultNames) {
    if (name == f.name) {
      fault = f.fault;
      return true;
    }
  }
  return false;
}

const char* ModeName(MotorMode mode) {
  switch (mode) {
    case MotorMode::Firmware: return "firmware";
    case MotorMode::Resetting: return "resetting";
    case MotorMode::Bootloader: return "bootloader";
  }
  return "?";
}

// ---- FlashImage ----

void FlashImage::Write(std::uint32_t address, const Bytes& data) {
  for (std::size_t i = 0; i < data.size(); ++i) {
    const std::uint32_t a = address + static_cast<std::uint32_t>(i);
    auto it = pages_.find(a / kPage);
    if (it == pages_.end()) {
      std::array<std::uint8_t, kPage> page;
      page.fill(0xFF);
      it = pages_.emplace(a / kPage, page).first;
    }
    it->second[a % kPage] = data[i];
  }
}

Bytes FlashImage::Read(std::uint32_t address, std::uint32_t length) const {
  Bytes out(length, 0xFF);
  for (std::uint32_t i = 0; i < length; ++i) {
    const std::uint32_t a = address + i;
    auto it = pages_.find(a / kPage);
    if (it != pages_.end()) out[i] = it->second[a % kPage];
  }
  return out;
}

// ---- The motor ----

struct SimMotor::Impl {
  class Worker final : public platform::TThread {
   public:
    explicit Worker(Impl& impl) : impl_(impl) {}
    ~Worker() override { StopThread(); }

   protected:
    void Execute() override { impl_.Run(*this); }

   private:
    Impl& impl_;
  };

  struct FaultState {
    bool active = false;
    int count = -1;
    int skip = 0;
  };

  // What the motor puts on the line: a byte, or a step it takes once every
  // byte queued before it has gone out (switch rate, reset).
  struct TxItem {
    std::uint8_t byte = 0;
    int motorBaud = 0;  // the rate the motor speaks it at
    std::uint64_t notBeforeNs = 0;
    std::function<void(std::uint64_t)> action;
  };

  enum class TimerKind { ModeSwitch, CatchWindow, BaudFallback };
  struct Timer {
    bool armed = false;
    std::uint64_t atNs = 0;
  };

  struct Register {
    std::uint32_t value = 0;
    int width = 4;
  };

  explicit Impl(Scenario s) : sc(std::move(s)) {
    for (const FaultSwitch& f : sc.faults) SetFaultLocked(f.fault, f.count, f.skip);
    for (const auto& [reg, value] : sc.registers) regs[reg] = Register{value, 4};
    regs[motor::REG_SERIAL_NUMBER] = Register{sc.serialNumber, 4};
    for (const MemoryBlock& m : sc.memory) flash.Write(m.address, m.data);
    const std::uint64_t now = NowNs();
    if (sc.startInBootloader) {
      SetMode(MotorMode::Bootloader, CatchBaudOf(sc), now);
      caught = true;
    } else {
      SetMode(MotorMode::Firmware, sc.runningBaud, now);
    }
  }

  // ---- Faults ----

  void SetFaultLocked(Fault f, int count, int skip) {
    const int i = static_cast<int>(f);
    if (i < 0 || i >= static_cast<int>(Fault::Count)) return;
    faults[static_cast<std::size_t>(i)] = FaultState{true, count, skip < 0 ? 0 : skip};
  }

  // Counts one occasion of the fault; true when it strikes on this one.
  bool Fires(Fault f) {
    FaultState& s = faults[static_cast<std::size_t>(f)];
    if (!s.active) return false;
    if (s.skip > 0) {
      --s.skip;
      return false;
    }
    if (s.count == 0) return false;
    if (s.count > 0) --s.count;
    return true;
  }

  // ---- Mode and timers ----

  void SetMode(MotorMode m, int baud, std::uint64_t atNs) {
    mode = m;
    listenBaud = m == MotorMode::Resetting ? 0 : baud;
    telegrams.Reset();
    frames.Reset();
    ResetCatch();
    modes.push_back(ModeChange{ToMs(atNs), m, listenBaud});
  }

  void Arm(TimerKind k, std::uint64_t atNs) { timers[static_cast<std::size_t>(k)] = Timer{true, atNs}; }
  void Disarm(TimerKind k) { timers[static_cast<std::size_t>(k)].armed = false; }

  std::uint64_t NextTimer(TimerKind& kind) const {
    std::uint64_t best = kNever;
    for (std::size_t i = 0; i < timers.size(); ++i) {
      if (timers[i].armed && timers[i].atNs < best) {
        best = timers[i].atNs;
        kind = static_cast<TimerKind>(i);
      }
    }
    return best;
  }

  void FireTimer(TimerKind k, std::uint64_t atNs) {
    Disarm(k);
    switch (k) {
      case TimerKind::ModeSwitch:
        if (pendingMode == MotorMode::Bootloader) {
          EnterBootloader(atNs);
        } else {
          SetMode(MotorMode::Firmware, sc.runningBaud, atNs);
        }
        break;
      case TimerKind::CatchWindow:
        // Nobody caught the bootloader in time: it starts the firmware.
        if (mode == MotorMode::Bootloader && !caught) SetMode(MotorMode::Firmware, sc.runningBaud, atNs);
        break;
      case TimerKind::BaudFallback:
        // No valid frame at the new rate: the bootloader goes back to its catch rate.
        if (mode == MotorMode::Bootloader) SetMode(MotorMode::Bootloader, CatchBaudOf(sc), atNs);
        break;
    }
  }

  void EnterBootloader(std::uint64_t atNs) {
    caught = false;
    SetMode(MotorMode::Bootloader, CatchBaudOf(sc), atNs);
    if (sc.catchWindowMs > 0) Arm(TimerKind::CatchWindow, atNs + sc.catchWindowMs * kNsPerMs);
  }

  // Deaf now, listening in the target mode after delayMs.
  void ResetInto(MotorMode target, std::uint32_t delayMs, std::uint64_t atNs) {
    Disarm(TimerKind::CatchWindow);
    Disarm(TimerKind::BaudFallback);
    pendingMode = target;
    SetMode(MotorMode::Resetting, 0, atNs);
    Arm(TimerKind::ModeSwitch, atNs + static_cast<std::uint64_t>(delayMs) * kNsPerMs);
  }

  // ---- Transmit ----

  void Send(const Bytes& bytes, std::uint64_t atNs) {
    const std::uint64_t notBefore = atNs + static_cast<std::uint64_t>(sc.replyDelayMs) * kNsPerMs;
    for (std::uint8_t b : bytes) tx.push_back(TxItem{b, listenBaud, notBefore, nullptr});
    if (!bytes.empty()) replied = true;
  }

  void After(std::uint64_t atNs, std::function<void(std::uint64_t)> action) {
    tx.push_back(TxItem{0, listenBaud, atNs, std::move(action)});
  }

  std::uint64_t TxStart(const TxItem& it) const { return std::max(txFreeNs, it.notBeforeNs); }
  std::uint64_t TxDue(const TxItem& it, int rate) const {
    return it.action ? TxStart(it) : TxStart(it) + ByteNs(rate);
  }

  void PopTx(int rate) {
    TxItem it = std::move(tx.front());
    tx.pop_front();
    const std::uint64_t start = TxStart(it);
    if (it.action) {
      it.action(start);
      return;
    }
    const std::uint64_t end = start + ByteNs(rate);
    txFreeNs = end;
    const bool garbage = rate != it.motorBaud;
    outBuffer.push_back(garbage ? Garble(it.byte) : it.byte);
    outLogIndex.push_back(log.size());
    AddLog(ByteRecord{ToMs(end), Direction::ToProgram, it.byte, garbage, rate});
    ++bytesSent;
  }

  void FlushOut() {
    if (outBuffer.empty()) return;
    int written = port.WriteSome(outBuffer.data(), outBuffer.size());
    if (written < 0) written = 0;
    // What the program's side could not take is lost, as in a receiver overrun.
    for (std::size_t i = static_cast<std::size_t>(written); i < outLogIndex.size(); ++i) {
      if (outLogIndex[i] < log.size()) log[outLogIndex[i]].garbage = true;
    }
    outBuffer.clear();
    outLogIndex.clear();
  }

  // Everything due up to t, timers and transmissions, in time order.
  void Advance(std::uint64_t t, int rate) {
    for (;;) {
      TimerKind kind = TimerKind::ModeSwitch;
      const std::uint64_t timerAt = NextTimer(kind);
      const std::uint64_t txAt = tx.empty() ? kNever : TxDue(tx.front(), rate);
      const std::uint64_t next = std::min(timerAt, txAt);
      if (next == kNever || next > t) break;
      if (timerAt <= txAt) {
        FireTimer(kind, timerAt);
      } else {
        PopTx(rate);
      }
    }
  }

  // ---- Receive ----

  void AddLog(const ByteRecord& r) {
    if (log.size() < kLogLimit) log.push_back(r);
  }

  void ResetCatch() {
    expectKnock = false;
    pairs = 0;
    answeredBurst = false;
  }

  // quietNs: how long the line was seen quiet right before this byte.
  void HandleByte(std::uint8_t b, int senderRate, std::uint64_t t, std::uint64_t quietNs) {
    if (hungUp) return;  // the rest of a read that ended with the hang-up
    Advance(t, senderRate);
    const bool garbage = listenBaud == 0 || senderRate != listenBaud;
    AddLog(ByteRecord{ToMs(t), Direction::ToMotor, b, garbage, senderRate});
    ++bytesHeard;
    if (quietNs >= static_cast<std::uint64_t>(sc.gapResetMs) * kNsPerMs) {
      telegrams.Reset();
      frames.Reset();
    }
    const bool newBurst = quietNs >= static_cast<std::uint64_t>(sc.catchBurstGapMs) * kNsPerMs;
    if (garbage) {
      // A receiver at the wrong rate sees framing errors: whatever was begun is lost.
      telegrams.Reset();
      frames.Reset();
      ResetCatch();
      return;
    }
    try {
      switch (mode) {
        case MotorMode::Firmware:
          if (telegrams.Feed(b) == ParseResult::Done) OnTelegram(telegrams.Message(), t);
          break;
        case MotorMode::Bootloader:
          FeedCatch(b, newBurst, t);
          if (frames.Feed(b) == ParseResult::Done) OnFrame(frames.Message(), t);
          break;
        case MotorMode::Resetting:
          break;
      }
    } catch (...) {
      // A handler that fails leaves the request unanswered, like a confused motor.
    }
  }

  // Takes the program's bytes as soon as they are there. A pseudo-terminal
  // lets the program's write return before any wire time has passed, and a
  // purge of the program's port drops only part of what the motor has not
  // taken yet; so the motor never leaves bytes waiting, and what the program
  // believes sent has reached the motor.
  //
  // A pause counts only as long as the motor has seen it: from the look that
  // found the line empty to the last look that still found it empty. So a
  // motor that is slow to look (a loaded machine) never splits one burst of
  // the program's bytes into two.
  void ServiceRx(std::uint64_t now, int rate) {
    for (int round = 0; round < 16; ++round) {
      const int got = port.ReadSome(rxBuffer, sizeof(rxBuffer));
      if (got <= 0) {
        LookedEmpty(now);
        return;
      }
      std::uint64_t quiet = lineQuiet ? lastEmptyLookNs - quietSinceNs : 0;
      lineQuiet = false;
      for (int i = 0; i < got; ++i) {
        if (sc.rxWireTime) {
          // Behind bytes still on the wire there is no pause at all.
          if (rxLineFreeNs > now) quiet = 0;
          rxLineFreeNs = std::max(rxLineFreeNs, now) + ByteNs(rate);
          rxQueue.push_back(RxItem{rxBuffer[i], rate, rxLineFreeNs, quiet});
        } else {
          HandleByte(rxBuffer[i], rate, now, quiet);
        }
        quiet = 0;
      }
      if (static_cast<std::size_t>(got) < sizeof(rxBuffer)) {
        LookedEmpty(now);
        return;
      }
    }
  }

  void LookedEmpty(std::uint64_t now) {
    if (!lineQuiet) {
      lineQuiet = true;
      quietSinceNs = now;
    }
    lastEmptyLookNs = now;
  }

  // ---- Running firmware ----

  void Ack(std::uint64_t t) {
    Bytes ack(3, motor::ACK);
    if (Fires(Fault::ShortAck)) {
      ack.resize(static_cast<std::size_t>(std::clamp(sc.shortAckLength, 0, 2)));
    } else if (Fires(Fault::WrongAckByte)) {
      ack.back() = sc.wrongAckByte;
    }
    Send(ack, t);
  }

  int EnterCommand() const { return motor::EnterCommand(sc.bootloaderType, sc.hardwareType); }

  // The line goes away in the middle of the run: nothing more is heard or
  // said, and the program's port sees a hang-up.
  bool HungUp() {
    if (!Fires(Fault::HangUp)) return false;
    port.Close();
    tx.clear();
    rxQueue.clear();
    hungUp = true;
    return true;
  }

  void OnTelegram(const Telegram& tg, std::uint64_t t) {
    if (HungUp()) return;
    replied = false;
    HandleTelegram(tg, t);
    telegramLog.push_back(TelegramRecord{ToMs(t), tg.command, tg.fields, replied});
  }

  void HandleTelegram(const Telegram& tg, std::uint64_t t) {
    const std::uint8_t address = tg.fields.empty() ? 0 : tg.fields[0];
    if (address != sc.address && address != motor::BROADCAST_ADDRESS) return;
    const int enter = EnterCommand();
    const bool known = tg.command == motor::CMD_READ_REGISTER || tg.command == motor::CMD_WRITE_REGISTER ||
                       tg.command == motor::CMD_KNOCK || tg.command == motor::CMD_DEFAULTS_CLOSE ||
                       tg.command == motor::CMD_MODULE_COMMAND || (enter != 0 && tg.command == enter);
    if (!known) return;
    if (Fires(Fault::Silent)) return;
    switch (tg.command) {
      case motor::CMD_READ_REGISTER:
        ReadReply(tg.fields[1], t);
        return;
      case motor::CMD_WRITE_REGISTER: {
        const std::uint8_t n = tg.fields[2];
        std::uint32_t value = 0;
        for (std::uint8_t i = 0; i < n && i < 4; ++i) value |= static_cast<std::uint32_t>(tg.fields[3u + i]) << (8 * i);
        regs[tg.fields[1]] = Register{value, n};
        Ack(t);
        return;
      }
      case motor::CMD_KNOCK:
      case motor::CMD_DEFAULTS_CLOSE:
        Ack(t);
        return;
      case motor::CMD_MODULE_COMMAND:
        if (Fires(Fault::RefuseModuleCommand)) {
          Send(Bytes(3, motor::NAK), t);
        } else {
          Ack(t);
        }
        return;
      default:
        break;
    }
    // The enter-bootloader command.
    if (Fires(Fault::RefuseEnter)) return;
    if (sc.ackEnter) Ack(t);
    // The firmware resets once its acknowledge is out.
    After(t, [this](std::uint64_t at) { ResetInto(MotorMode::Bootloader, sc.resetDelayMs, at); });
  }

  void ReadReply(std::uint8_t reg, std::uint64_t t) {
    Register r;
    auto it = regs.find(reg);
    if (it != regs.end()) r = it->second;
    std::uint8_t n = static_cast<std::uint8_t>(std::clamp(r.width, 0, 4));
    if (Fires(Fault::ReadReplyLength6)) n = 6;
    Bytes reply = ReadRegisterReply(reg, n, r.value);
    if (Fires(Fault::WrongFirstByte)) reply[0] = motor::CMD_READ_REGISTER;
    // Bytes 3..8 are 0, ~0, reg, ~reg, n, ~n: spoil the echo's complement.
    if (Fires(Fault::BadComplement)) reply[6] = static_cast<std::uint8_t>(reply[6] ^ 0x01);
    if (Fires(Fault::WrongEndSync)) reply.back() = 0x55;
    Send(reply, t);
  }

  // ---- Bootloader ----

  void FeedCatch(std::uint8_t b, bool newBurst, std::uint64_t t) {
    const motor::CatchValues cv = CatchValuesOf(sc);
    if (cv.catchBaud == 0) return;
    if (newBurst) ResetCatch();
    if (b == 0xFF) {
      expectKnock = true;
      return;
    }
    if (expectKnock && b == cv.knockByte) {
      expectKnock = false;
      ++pairs;
      if (pairs >= sc.catchPairs && !answeredBurst) {
        // One answer per burst of the pattern, not one per pair.
        answeredBurst = true;
        if (Fires(Fault::Silent) || Fires(Fault::NeverAnswerCatch)) return;
        Caught(t);
        Send(Bytes{cv.answerByte}, t);
      }
      return;
    }
    ResetCatch();
  }

  void Caught(std::uint64_t) {
    caught = true;
    Disarm(TimerKind::CatchWindow);
  }

  void ReplyFrame(std::uint8_t first, const Bytes& data, std::uint64_t t) {
    Bytes reply = FrameBytes(first, data);
    if (Fires(Fault::WrongFirstByte)) reply[0] = static_cast<std::uint8_t>(reply[0] + 1);
    if (Fires(Fault::BadFrameChecksum)) reply.back() = static_cast<std::uint8_t>(reply.back() + 1);
    Send(reply, t);
  }

  Bytes InfoBytes() const {
    const int hwId = sc.hardwareId >= 0 ? sc.hardwareId : sc.hardwareType;
    return Bytes{static_cast<std::uint8_t>(sc.versionWord >> 8),
                 static_cast<std::uint8_t>(sc.versionWord),
                 static_cast<std::uint8_t>(sc.booterVersion),
                 static_cast<std::uint8_t>(hwId),
                 0,
                 sc.fpgaKind,
                 0,
                 0,
                 static_cast<std::uint8_t>(sc.fpgaChecksum >> 8),
                 static_cast<std::uint8_t>(sc.fpgaChecksum)};
  }

  void OnFrame(const Frame& f, std::uint64_t t) {
    if (HungUp()) return;
    frameLog.push_back(FrameRecord{ToMs(t), f.first, f.data, false});
    const std::size_t recIndex = frameLog.size() - 1;
    if (Fires(Fault::Silent) || Fires(Fault::DropFrame)) return;
    Caught(t);
    // A valid frame at the new rate confirms a baud change.
    Disarm(TimerKind::BaudFallback);
    replied = false;
    HandleFrame(f, t);
    frameLog[recIndex].answered = replied;
  }

  void HandleFrame(const Frame& f, std::uint64_t t) {
    if (f.first == motor::BL_RAW_SERIAL_READ) {
      const std::uint32_t serial = regs[motor::REG_SERIAL_NUMBER].value;
      const Bytes data{static_cast<std::uint8_t>(serial), static_cast<std::uint8_t>(serial >> 8),
                       static_cast<std::uint8_t>(serial >> 16), static_cast<std::uint8_t>(serial >> 24)};
      if (Fires(Fault::ShortSerialReply)) {
        // The length byte promises four serial bytes; only two come.
        Send(Bytes{motor::BL_RAW_SERIAL_READ, 4, data[0], data[1]}, t);
        return;
      }
      ReplyFrame(motor::BL_RAW_SERIAL_READ, data, t);
      return;
    }
    if (f.first == motor::BL_RAW_SERIAL_WRITE) {
      if (f.data.size() < 4) return;
      serialWrites.push_back({f.data[0], f.data[1], f.data[2], f.data[3]});
      regs[motor::REG_SERIAL_NUMBER] =
          Register{static_cast<std::uint32_t>(f.data[0]) << 24 | static_cast<std::uint32_t>(f.data[1]) << 16 |
                       static_cast<std::uint32_t>(f.data[2]) << 8 | f.data[3],
                   4};
      ReplyFrame(motor::BL_RAW_SERIAL_WRITE, {}, t);
      return;
    }
    const int command = f.first - motor::BL_FRAME_BASE;
    switch (command) {
      case motor::BL_HELLO:
        ReplyFrame(f.first, {}, t);
        return;
      case motor::BL_INFO:
        ReplyFrame(f.first, InfoBytes(), t);
        return;
      case motor::BL_SET_BAUD: {
        if (!AcceptsSetBaud(sc) || f.data.empty() || f.data[0] >= motor::UpdateBaudTable.size()) return;
        const int baud = motor::UpdateBaudTable[f.data[0]];
        ReplyFrame(f.first, {}, t);
        // The new rate holds from the end of the reply on.
        After(t, [this, baud](std::uint64_t at) {
          if (mode != MotorMode::Bootloader) return;
          SetMode(MotorMode::Bootloader, baud, at);
          if (sc.baudFallbackMs > 0 && baud != CatchBaudOf(sc)) {
            Arm(TimerKind::BaudFallback, at + static_cast<std::uint64_t>(sc.baudFallbackMs) * kNsPerMs);
          }
        });
        return;
      }
      case motor::BL_READ_BLOCK: {
        if (f.data.size() < 5) return;
        const std::uint32_t address = static_cast<std::uint32_t>(f.data[0]) << 16 |
                                      static_cast<std::uint32_t>(f.data[1]) << 8 | f.data[2];
        const std::uint32_t length = static_cast<std::uint32_t>(f.data[3]) << 8 | f.data[4];
        Bytes block = flash.Read(address, length);
        const std::uint8_t none = 0;
        std::uint32_t check =
            FlashCheckWord(sc.booterVersion, block.empty() ? &none : block.data(), length);
        if (Fires(Fault::CorruptCheckWord)) check ^= 0x00000001u;
        ReplyFrame(f.first, {}, t);
        for (int i = 0; i < 4; ++i) block.push_back(static_cast<std::uint8_t>(check >> (8 * i)));
        Send(block, t);
        return;
      }
      case motor::BL_START_APP:
        After(t, [this](std::uint64_t at) {
          if (sc.startAppDelayMs == 0) {
            Disarm(TimerKind::CatchWindow);
            Disarm(TimerKind::BaudFallback);
            SetMode(MotorMode::Firmware, sc.runningBaud, at);
          } else {
            ResetInto(MotorMode::Firmware, sc.startAppDelayMs, at);
          }
        });
        return;
      default:
        // Flash writing, erasing and the ARM and FPGA roads are not modelled yet:
        // such a frame goes unanswered.
        return;
    }
  }

  // ---- Thread ----

  void Step(std::uint64_t now) {
    if (hungUp) return;
    const int rate = port.LineRate();
    ServiceRx(now, rate);
    while (!rxQueue.empty() && rxQueue.front().arrivalNs <= now) {
      const RxItem item = rxQueue.front();
      rxQueue.pop_front();
      HandleByte(item.byte, item.rate, item.arrivalNs, item.quietNs);
    }
    Advance(now, rate);
    FlushOut();
  }

  void Run(Worker& self) {
    while (!self.Terminated()) {
      bool idle = false;
      {
        std::lock_guard<std::mutex> guard(lock);
        Step(NowNs());
        idle = tx.empty() && rxQueue.empty();
      }
      if (hungUp) {
        platform::Sleep(1);
      } else if (idle) {
        // Nothing to send: sleep in poll until the program writes, or for one
        // clock millisecond (never less than a real one), which keeps timers
        // and seen pauses close to the clock.
        port.WaitReadable(1);
      } else {
        platform::Sleep(1);
      }
    }
    std::lock_guard<std::mutex> guard(lock);
    FlushOut();
  }

  // ---- Members ----

  mutable std::mutex lock;
  Scenario sc;
  platform::PseudoTerminal port;
  std::unique_ptr<Worker> worker;

  std::array<FaultState, static_cast<std::size_t>(Fault::Count)> faults{};
  std::array<Timer, 3> timers{};

  MotorMode mode = MotorMode::Firmware;
  MotorMode pendingMode = MotorMode::Firmware;
  int listenBaud = 0;
  bool caught = false;
  bool hungUp = false;

  TelegramParser telegrams;
  FrameParser frames;
  bool expectKnock = false;
  int pairs = 0;
  bool answeredBurst = false;

  // Bytes on their way to the motor (Scenario::rxWireTime).
  struct RxItem {
    std::uint8_t byte = 0;
    int rate = 0;
    std::uint64_t arrivalNs = 0;
    std::uint64_t quietNs = 0;
  };
  std::deque<RxItem> rxQueue;
  std::uint64_t rxLineFreeNs = 0;
  bool lineQuiet = true;
  std::uint64_t quietSinceNs = 0;
  std::uint64_t lastEmptyLookNs = 0;
  std::uint8_t rxBuffer[4096] = {};

  std::deque<TxItem> tx;
  std::uint64_t txFreeNs = 0;
  Bytes outBuffer;
  std::vector<std::size_t> outLogIndex;
  std::size_t bytesSent = 0;
  std::size_t bytesHeard = 0;
  bool replied = false;  // the request being handled has queued an answer

  std::map<int, Register> regs;
  FlashImage flash;

  std::vector<ByteRecord> log;
  std::vector<TelegramRecord> telegramLog;
  std::vector<FrameRecord> frameLog;
  std::vector<ModeChange> modes;
  std::vector<std::array<std::uint8_t, 4>> serialWrites;
};

SimMotor::SimMotor(Scenario scenario) : impl_(std::make_unique<Impl>(std::move(scenario))) {}

SimMotor::~SimMotor() {
  Stop();
  impl_->port.Close();
}

bool SimMotor::Start() {
  {
    std::lock_guard<std::mutex> guard(impl_->lock);
    if (impl_->worker) return true;
    if (!impl_->port.IsOpen()) {
      const int baud = impl_->listenBaud > 0 ? impl_->listenBaud : impl_->sc.runningBaud;
      if (!impl_->port.Create(baud)) return false;
      impl_->hungUp = false;
    }
    impl_->lineQuiet = true;
    impl_->quietSinceNs = impl_->lastEmptyLookNs = NowNs();
    impl_->worker = std::make_unique<Impl::Worker>(*impl_);
    try {
      impl_->worker->Start();
    } catch (...) {
      impl_->worker.reset();
      return false;
    }
  }
  return true;
}

void SimMotor::Stop() {
  std::unique_ptr<Impl::Worker> worker;
  {
    std::lock_guard<std::mutex> guard(impl_->lock);
    worker = std::move(impl_->worker);
  }
  if (!worker) return;
  worker->Terminate();
  worker->WaitFor();
}

bool SimMotor::IsStarted() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->worker != nullptr;
}

std::string SimMotor::SlavePath() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->port.SlavePath();
}

void SimMotor::SetFault(Fault fault, int count, int skip) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->SetFaultLocked(fault, count, skip);
}

void SimMotor::ClearFault(Fault fault) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  const int i = static_cast<int>(fault);
  if (i >= 0 && i < static_cast<int>(Fault::Count)) impl_->faults[static_cast<std::size_t>(i)] = Impl::FaultState{};
}

void SimMotor::ClearFaults() {
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->faults.fill(Impl::FaultState{});
}

void SimMotor::Configure(const std::function<void(Scenario&)>& change) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  change(impl_->sc);
}

void SimMotor::SetRegister(int reg, std::uint32_t value, int width) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->regs[reg] = Impl::Register{value, width};
}

void SimMotor::WriteMemory(std::uint32_t address, const Bytes& data) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->flash.Write(address, data);
}

MotorMode SimMotor::Mode() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->mode;
}

int SimMotor::ListenBaud() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->listenBaud;
}

bool SimMotor::Caught() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->mode == MotorMode::Bootloader && impl_->caught;
}

std::uint32_t SimMotor::Register(int reg) const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  auto it = impl_->regs.find(reg);
  return it == impl_->regs.end() ? 0 : it->second.value;
}

Bytes SimMotor::ReadMemory(std::uint32_t address, std::uint32_t length) const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->flash.Read(address, length);
}

Scenario SimMotor::CurrentScenario() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->sc;
}

std::vector<ByteRecord> SimMotor::Log() const {
  std::vector<ByteRecord> copy;
  {
    std::lock_guard<std::mutex> guard(impl_->lock);
    copy = impl_->log;
  }
  std::stable_sort(copy.begin(), copy.end(),
                   [](const ByteRecord& a, const ByteRecord& b) { return static_cast<std::int32_t>(a.timeMs - b.timeMs) < 0; });
  return copy;
}

Bytes SimMotor::ProgramBytes(bool includeGarbage) const {
  Bytes out;
  std::lock_guard<std::mutex> guard(impl_->lock);
  for (const ByteRecord& r : impl_->log) {
    if (r.direction == Direction::ToMotor && (includeGarbage || !r.garbage)) out.push_back(r.byte);
  }
  return out;
}

Bytes SimMotor::MotorBytes() const {
  Bytes out;
  std::lock_guard<std::mutex> guard(impl_->lock);
  for (const ByteRecord& r : impl_->log) {
    if (r.direction == Direction::ToProgram) out.push_back(r.byte);
  }
  return out;
}

std::vector<TelegramRecord> SimMotor::Telegrams() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->telegramLog;
}

std::vector<FrameRecord> SimMotor::Frames() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->frameLog;
}

std::vector<ModeChange> SimMotor::ModeHistory() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->modes;
}

std::vector<std::array<std::uint8_t, 4>> SimMotor::SerialWrites() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->serialWrites;
}

std::size_t SimMotor::BytesHeard() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->bytesHeard;
}

std::size_t SimMotor::BytesSent() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->bytesSent;
}

bool SimMotor::TxIdle() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->tx.empty();
}

void SimMotor::ClearRecords() {
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->log.clear();
  impl_->telegramLog.clear();
  impl_->frameLog.clear();
  impl_->serialWrites.clear();
}

bool SimMotor::DumpLog(const std::string& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  for (const ByteRecord& r : Log()) {
    char line[96];
    std::snprintf(line, sizeof line, "%u %s %02X %d%s\n", r.timeMs, r.direction == Direction::ToMotor ? "H>M" : "M>H",
                  static_cast<unsigned>(r.byte), r.baud, r.garbage ? " garbage" : "");
    out << line;
  }
  return static_cast<bool>(out);
}

bool SimMotor::WaitFor(const std::function<bool(const SimMotor&)>& condition, std::uint32_t timeoutMs) const {
  const std::uint32_t start = platform::GetTickCount();
  for (;;) {
    if (condition(*this)) return true;
    if (platform::GetTickCount() - start >= timeoutMs) return condition(*this);
    platform::Sleep(1);
  }
}

bool SimMotor::WaitForMode(MotorMode mode, std::uint32_t timeoutMs) const {
  return WaitFor([mode](const SimMotor& m) { return m.Mode() == mode; }, timeoutMs);
}

bool SimMotor::WaitForMotorBytes(std::size_t n, std::uint32_t timeoutMs) const {
  return WaitFor(
      [this, n](const SimMotor&) {
        std::lock_guard<std::mutex> guard(impl_->lock);
        return impl_->bytesSent >= n && impl_->tx.empty();
      },
      timeoutMs);
}

}  // namespace sim
