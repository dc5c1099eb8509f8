#pragma once
// What every role of the simulated motor shares: the scenario, the fault
// switches, the motor's mode with its timers, its registers and memory, the
// line with its byte log, and the records. A role is one kind of listener
// (running firmware, classic bootloader, ...); the core hands each byte the
// motor hears to the roles of the mode it is in.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "loader/shared/Motorconstants.h"
#include "sim/Simline.h"
#include "sim/Simmotor.h"

namespace sim {

class MotorRole {
 public:
  virtual ~MotorRole() = default;
  // A byte heard at the rate the motor listens at; quietNs is the pause the
  // motor saw right before it.
  virtual void Hear(std::uint8_t b, std::uint64_t t, std::uint64_t quietNs) = 0;
  // Whatever was begun is lost (a mode change, a byte at the wrong rate).
  virtual void Reset() = 0;
  // Called on every step of the motor, in any mode: for what changes with time alone.
  virtual void Tick(std::uint64_t /*now*/) {}
};

int CatchBaudOf(const Scenario& s);
motor::CatchValues CatchValuesOf(const Scenario& s);

struct MotorCore {
  explicit MotorCore(Scenario s);

  // The defaults record the scenario names, into flash.
  void WriteDefaultsRecord();

  // ---- Roles ----
  // The role hears every byte while the motor is in mode (several may share one).
  void AddRole(MotorMode mode, MotorRole& role);

  // ---- Faults ----
  struct FaultState {
    bool active = false;
    int count = -1;
    int skip = 0;
    int strikes = 0;  // occasions it has fired on
  };
  void SetFault(Fault f, int count, int skip);
  void ClearFault(Fault f);
  // Counts one occasion of the fault; true when it strikes on this one.
  bool Fires(Fault f);
  // The line goes away in the middle of the run (Fault::HangUp): nothing
  // more is heard or said, and the program's port sees a hang-up.
  bool HungUp();

  // ---- Mode and timers ----
  enum class TimerKind { ModeSwitch, CatchWindow, BaudFallback };
  void SetMode(MotorMode m, int baud, std::uint64_t atNs);
  void Arm(TimerKind k, std::uint64_t atNs) { timers[static_cast<std::size_t>(k)] = Timer{true, atNs}; }
  void Disarm(TimerKind k) { timers[static_cast<std::size_t>(k)].armed = false; }
  // The bootloader starts listening at its catch rate (or at baud when it
  // is given), not caught yet.
  void EnterBootloader(std::uint64_t atNs, int baud = 0);
  // Deaf now, listening in the target mode after delayMs (a bootloader at
  // baud when it is given, else at its catch rate).
  void ResetInto(MotorMode target, std::uint32_t delayMs, std::uint64_t atNs, int baud = 0);
  // The bootloader has been caught: it no longer starts the firmware by itself.
  void MarkCaught();
  // The motor loses its power: deaf from now on, and nothing wakes it.
  void Die(std::uint64_t atNs);

  // ---- Transmit ----
  // Queues an answer at the listening rate, after the motor's turn-around.
  void Send(const Bytes& bytes, std::uint64_t atNs);
  // Queues an answer due at atNs ahead of what is queued for later (a reply
  // held back on the line), after the motor's turn-around.
  void SendAhead(const Bytes& bytes, std::uint64_t atNs);
  // Queues a step the motor takes once everything queued before it is out.
  void After(std::uint64_t atNs, std::function<void(std::uint64_t)> action);

  // ---- Thread step ----
  // Takes the program's bytes, hands them to the roles, and does everything
  // due up to now, timers and transmissions, in time order.
  void Step(std::uint64_t now);
  bool Idle() const { return line.TxEmpty(); }

  // ---- State ----
  struct Register {
    std::uint32_t value = 0;
    int width = 4;
  };

  Scenario sc;
  MotorLine line;
  std::array<FaultState, static_cast<std::size_t>(Fault::Count)> faults{};
  MotorMode mode = MotorMode::Firmware;
  MotorMode pendingMode = MotorMode::Firmware;
  int pendingBaud = 0;
  int listenBaud = 0;
  bool caught = false;
  bool hungUp = false;
  bool replied = false;  // the request being handled has queued an answer
  bool modbusHeard = false;  // the byte being heard belongs to a Modbus frame, not to a telegram
  std::map<int, Register> regs;
  FlashImage flash;
  // The flash as it was right before the last erase (Fault::StaleReadBack).
  FlashImage flashBeforeErase;
  FlashImage epp;

  std::vector<TelegramRecord> telegramLog;
  std::vector<FrameRecord> frameLog;
  std::vector<ModeChange> modes;
  std::vector<std::array<std::uint8_t, 4>> serialWrites;
  std::vector<ReceivedImage> images;
  std::vector<WriteRecord> writeLog;
  std::vector<EraseRecord> eraseLog;

 private:
  struct Timer {
    bool armed = false;
    std::uint64_t atNs = 0;
  };
  std::uint64_t NextTimer(TimerKind& kind) const;
  void FireTimer(TimerKind k, std::uint64_t atNs);
  void Advance(std::uint64_t t, int rate);
  void HandleByte(std::uint8_t b, int senderRate, std::uint64_t t, std::uint64_t quietNs);
  void ResetRoles();

  std::array<Timer, 3> timers{};
  std::vector<std::pair<MotorMode, MotorRole*>> roles;
};

}  // namespace sim
