/*
 * Builds the simulated motor from a scenario and drives it through time. The constructor applies
 * the fault switches, registers, serial number, defaults record and memory blocks, then starts in
 * firmware or bootloader. Step ticks each distinct role once, lets the line deliver the program's
 * bytes to HandleByte, then fires due timers and sends due transmissions in time order. HandleByte
 * catches up to the byte's own time before it logs the byte and passes it to the roles of the
 * current mode. Every mode change goes through SetMode, which resets all roles and logs the
 * change.
 */
#include "sim/Simcore.h"

#include <algorithm>

#include "loader/shared/Defaultsrecord.h"

namespace sim {

// The scenario's own catch rate wins; next comes the table entry for the bootloader type, if the
// type is in range and its rate is positive; otherwise the running rate. For example, catchBaud 0
// with an out-of-range type gives runningBaud.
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

// Order matters here. The serial number overwrites any scenario register of the same number. The
// defaults record goes in before the scenario memory, so memory blocks can overwrite it.
// flashBeforeErase copies the finished image. Starting caught means a later CatchWindow can never
// switch to firmware.
MotorCore::MotorCore(Scenario s) : sc(std::move(s)) {
  for (const FaultSwitch& f : sc.faults) SetFault(f.fault, f.count, f.skip);
  for (const auto& [reg, value] : sc.registers) regs[reg] = Register{value, 4};
  regs[motor::REG_SERIAL_NUMBER] = Register{sc.serialNumber, 4};
  WriteDefaultsRecord();
  for (const MemoryBlock& m : sc.memory) flash.Write(m.address, m.data);
  flashBeforeErase = flash;
  const std::uint64_t now = NowNs();
  if (sc.startInBootloader) {
    SetMode(MotorMode::Bootloader, CatchBaudOf(sc), now);
    caught = true;
  } else {
    SetMode(MotorMode::Firmware, sc.runningBaud, now);
  }
}

// Only a1 is filled, from motorType. Current and Legacy records go to their own addresses, and
// None leaves flash as it is.
void MotorCore::WriteDefaultsRecord() {
  DefaultsValues v;
  v.a1 = sc.motorType;
  switch (sc.defaultsRecord) {
    case DefaultsRecordKind::None:
      break;
    case DefaultsRecordKind::Current: {
      DefaultsRecord r;
      r.Write(v);
      flash.Write(DefaultsRecord::ADDRESS, Bytes(r.bytes.begin(), r.bytes.end()));
      break;
    }
    case DefaultsRecordKind::Legacy: {
      LegacyDefaultsRecord r;
      r.Write(v);
      flash.Write(LegacyDefaultsRecord::READ_ADDRESS, Bytes(r.bytes.begin(), r.bytes.end()));
      break;
    }
  }
}

void MotorCore::AddRole(MotorMode m, MotorRole& role) { roles.emplace_back(m, &role); }

// ---- Faults ----

void MotorCore::SetFault(Fault f, int count, int skip) {
  // An out-of-range fault is ignored. A negative skip becomes 0, and strikes start again from 0
  // because a fresh FaultState replaces the old one.
  const int i = static_cast<int>(f);
  if (i < 0 || i >= static_cast<int>(Fault::Count)) return;
  faults[static_cast<std::size_t>(i)] = FaultState{true, count, skip < 0 ? 0 : skip};
}

void MotorCore::ClearFault(Fault f) {
  const int i = static_cast<int>(f);
  if (i >= 0 && i < static_cast<int>(Fault::Count)) faults[static_cast<std::size_t>(i)] = FaultState{};
}

// Skipped occasions come first, then count limits the strikes: a negative count strikes every
// time, 0 never, and a positive count is used up. With count 2 and skip 1, occasions go: no, yes,
// yes, no, no.
bool MotorCore::Fires(Fault f) {
  FaultState& s = faults[static_cast<std::size_t>(f)];
  if (!s.active) return false;
  if (s.skip > 0) {
    --s.skip;
    return false;
  }
  if (s.count == 0) return false;
  if (s.count > 0) --s.count;
  ++s.strikes;
  return true;
}

bool MotorCore::HungUp() {
  // Once hungUp is set, HandleByte and Step return at once for the rest of the run.
  if (!Fires(Fault::HangUp)) return false;
  line.Drop();
  hungUp = true;
  return true;
}

// ---- Mode and timers ----

void MotorCore::SetMode(MotorMode m, int baud, std::uint64_t atNs) {
  // Resetting forces listenBaud to 0, which makes HandleByte treat every byte as garbage. Roles
  // are reset even when the mode stays the same, as on a baud fallback.
  mode = m;
  listenBaud = m == MotorMode::Resetting ? 0 : baud;
  ResetRoles();
  modes.push_back(ModeChange{ToMs(atNs), m, listenBaud});
}

void MotorCore::ResetRoles() {
  for (auto& [m, role] : roles) role->Reset();
}

// The strict comparison lets the lowest kind win a tie. When nothing is armed, kind is left
// untouched and kNever comes back.
std::uint64_t MotorCore::NextTimer(TimerKind& kind) const {
  std::uint64_t best = kNever;
  for (std::size_t i = 0; i < timers.size(); ++i) {
    if (timers[i].armed && timers[i].atNs < best) {
      best = timers[i].atNs;
      kind = static_cast<TimerKind>(i);
    }
  }
  return best;
}

// The timer is disarmed before its handler runs, so the handler can arm it again; EnterBootloader
// arms CatchWindow this way.
void MotorCore::FireTimer(TimerKind k, std::uint64_t atNs) {
  Disarm(k);
  switch (k) {
    case TimerKind::ModeSwitch:
      if (pendingMode == MotorMode::Bootloader) {
        EnterBootloader(atNs, pendingBaud);
      } else if (pendingMode == MotorMode::NetxConsole) {
        SetMode(MotorMode::NetxConsole, sc.netxConsoleBaud, atNs);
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

// With catchWindowMs 0 no window is armed, and the bootloader waits to be caught with no time
// limit.
void MotorCore::EnterBootloader(std::uint64_t atNs, int baud) {
  caught = false;
  SetMode(MotorMode::Bootloader, baud > 0 ? baud : CatchBaudOf(sc), atNs);
  if (sc.catchWindowMs > 0) Arm(TimerKind::CatchWindow, atNs + MsToNs(sc.catchWindowMs));
}

// Both bootloader timers are disarmed so a stale window or fallback cannot fire during the reset.
// pendingBaud is only used when the target is the bootloader.
void MotorCore::ResetInto(MotorMode target, std::uint32_t delayMs, std::uint64_t atNs, int baud) {
  Disarm(TimerKind::CatchWindow);
  Disarm(TimerKind::BaudFallback);
  pendingMode = target;
  pendingBaud = baud;
  SetMode(MotorMode::Resetting, 0, atNs);
  Arm(TimerKind::ModeSwitch, atNs + MsToNs(delayMs));
}

void MotorCore::MarkCaught() {
  caught = true;
  Disarm(TimerKind::CatchWindow);
}

// With every timer disarmed, no ModeSwitch can ever end the Resetting mode.
void MotorCore::Die(std::uint64_t atNs) {
  for (std::size_t i = 0; i < timers.size(); ++i) Disarm(static_cast<TimerKind>(i));
  SetMode(MotorMode::Resetting, 0, atNs);
}

// ---- Transmit ----

void MotorCore::Send(const Bytes& bytes, std::uint64_t atNs) {
  // Only a non-empty answer sets replied. OnTelegram clears it before each telegram.
  line.Queue(bytes, listenBaud, atNs + MsToNs(sc.replyDelayMs));
  if (!bytes.empty()) replied = true;
}

void MotorCore::SendAhead(const Bytes& bytes, std::uint64_t atNs) {
  line.QueueAhead(bytes, listenBaud, atNs + MsToNs(sc.replyDelayMs));
}

void MotorCore::After(std::uint64_t atNs, std::function<void(std::uint64_t)> action) {
  line.QueueAction(listenBaud, atNs, std::move(action));
}

// Each pass handles one event and then looks again, because a timer can change listenBaud and so
// the later transmissions. A timer wins a tie with a transmission: a timer at 5 ms runs before a
// transmission due at 5 ms.
void MotorCore::Advance(std::uint64_t t, int rate) {
  for (;;) {
    TimerKind kind = TimerKind::ModeSwitch;
    const std::uint64_t timerAt = NextTimer(kind);
    const std::uint64_t txAt = line.NextTxDue(rate);
    const std::uint64_t next = std::min(timerAt, txAt);
    if (next == kNever || next > t) break;
    if (timerAt <= txAt) {
      FireTimer(kind, timerAt);
    } else {
      line.PopTx(rate);
    }
  }
}

// ---- Receive ----

void MotorCore::HandleByte(std::uint8_t b, int senderRate, std::uint64_t t, std::uint64_t quietNs) {
  if (hungUp) return;  // the rest of a read that ended with the hang-up
  Advance(t, senderRate);
  // The motor is deaf while listenBaud is 0, and any other rate differs from the sender's.
  const bool garbage = listenBaud == 0 || senderRate != listenBaud;
  line.AddLog(ByteRecord{ToMs(t), Direction::ToMotor, b, garbage, senderRate, ToMs(line.LastEmptyLookNs())});
  ++line.bytesHeard;
  if (garbage) {
    // A receiver at the wrong rate sees framing errors: whatever was begun is lost.
    ResetRoles();
    return;
  }
  const MotorMode heardIn = mode;
  for (auto& [m, role] : roles) {
    // A role that changed the mode takes the rest of this byte's turn from the others.
    if (m != heardIn || mode != heardIn) continue;
    try {
      role->Hear(b, t, quietNs);
    } catch (...) {
      // A handler that fails leaves the request unanswered, like a confused motor.
    }
  }
}

void MotorCore::Step(std::uint64_t now) {
  if (hungUp) return;
  for (std::size_t i = 0; i < roles.size(); ++i) {
    // A role that listens in several modes is ticked once.
    bool seen = false;
    for (std::size_t j = 0; j < i; ++j) seen = seen || roles[j].second == roles[i].second;
    if (!seen) roles[i].second->Tick(now);
  }
  const MotorLine::Hear hear = [this](std::uint8_t b, int senderRate, std::uint64_t t, std::uint64_t quietNs) {
    HandleByte(b, senderRate, t, quietNs);
  };
  line.Service(now, hear);
  // This catches up on timers and transmissions that fall due after the last byte heard, at the
  // port's current line rate.
  Advance(now, line.Port().LineRate());
  line.Flush();
}

}  // namespace sim
