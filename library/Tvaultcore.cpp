// The worker's state machine and the hand-over with the callers.
#include "library/Tvaultcore.h"

#include <string>

#include "loader/shared/Checksums.h"
#include "loader/shared/Motorconstants.h"
#include "modbus/Calc_crc.h"
#include "modbus/Common_defines.h"
#include "platform/Clock.h"
#include "platform/Files.h"

namespace {

constexpr std::uint32_t kWaitCommandPauseMs = 200;
constexpr std::uint32_t kEndStatePauseMs = 1000;
// Passes that do nothing (parked states) and passes that failed at once
// still pause, so that no pass loop spins.
constexpr std::uint32_t kIdlePassPauseMs = 1;
constexpr std::uint32_t kFailedPassPauseMs = 10;
constexpr std::uint32_t kWatchStepMs = 10;
constexpr std::uint32_t kGiveWayMs = 5;
constexpr std::uint32_t kFixedTimeoutsMs = 600;
constexpr int kHelloTimeoutMs = 2000;
constexpr int kKeepAliveAfterHello = 3;
constexpr int kKeepAliveAfterAccess = 5;
constexpr std::uint32_t kKeepAliveFailurePauseMs = 200;
constexpr std::uint32_t kRestartWaitPauseMs = 100;
constexpr std::uint32_t kNoAnswerPauseMs = 100;
// The status telegram of the Modbus road is read this often in all before
// the motor counts as not answering.
constexpr int kStatusTelegramReads = 3;
constexpr std::uint32_t kKnockToEnterMs = 50;
constexpr std::uint32_t kAfterRecoveryMs = 100;
constexpr std::uint32_t kFirmwareAnswerLimitMs = 10000;
constexpr std::uint32_t kFirmwareAnswerPauseMs = 100;
constexpr std::uint32_t kStartFirmwarePauseMs = 100;
constexpr std::uint32_t kFpgaReportStartMs = 100;
constexpr int kFpgaReplyTimeoutMs = 1200;
constexpr int kFpgaReportFailures = 4;

constexpr std::uint8_t kEnterCommandType2 = 0x57;

// The telegram that carries only a command byte: the command three times,
// the address and its complement, the end sync.
std::array<std::uint8_t, 7> CommandTelegram(std::uint8_t command, std::uint8_t address) {
  return {command, command, command, address, static_cast<std::uint8_t>(0xFF - address), motor::END_SYNC,
          motor::END_SYNC};
}

std::wstring Widen(const std::string& path) {
  std::wstring wide;
  wide.reserve(path.size());
  for (char c : path) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return wide;
}

}  // namespace

TVaultCore::TVaultCore(int portNumber)
    : CatchPattern(motor::LongCatchSequence(motor::KNOCK_TYPE2)), Manager(nullptr) {
  ModbusProgress.store(-1);
  Crc32Init();
  CrcTable = std::make_unique<std::uint16_t[]>(256);
  BuildCrc16CcittTable(CrcTable.get());
  Port = std::make_unique<vault::TSerCom>(portNumber, PORT_BAUD, PORT_BUFFER_SIZE);
  Port->SetBaudRate(PORT_BAUD);
  State.store(ST_WAIT_COMMAND);
  MotorLink = std::make_unique<TMotorLink>();
  MotorLink->SetPort(Port.get());
  LegacyDefaults.bytes.fill(0);
  Defaults.bytes.fill(0);
}

TVaultCore::~TVaultCore() {
  RequestClose();
  if (Started() && !Finished.load()) {
    // The close request ends in an end state; after that the worker stops
    // at the end of a pass.
    std::uint32_t start = platform::GetTickCount();
    while (!Finished.load() && State.load() != ST_FINISHED && State.load() != ST_FAILED &&
           platform::GetTickCount() - start < DESTROY_WAIT_MS) {
      platform::Sleep(1);
    }
    StopFlag.store(true);
    start = platform::GetTickCount();
    while (!Finished.load() && platform::GetTickCount() - start < DESTROY_WAIT_MS) platform::Sleep(1);
  }
  // Every wait of the worker is bounded and sees this request, so the join
  // ends; the port and the manager go only after the thread has.
  StopThread();
  Manager.SetPort(nullptr);
}

// ---------------------------------------------------------------------------
// Hand-over from callers.

int TVaultCore::StartFirmware() {
  const TRequestPtr request = Submit(CMD_START_FIRMWARE);
  if (!request) return -1;
  const std::uint32_t start = platform::GetTickCount();
  TOutcomeView view = WaitEnded(request, START_FIRMWARE_WAIT_MS);
  // Not taken in time: withdrawn, unless the worker took it in this very
  // instant; a start under way is followed to its end, within the bound
  // of the whole call. A start still under way then is given up (the
  // application's answer may still come), and reads as failed.
  if (!view.Ended() && !Withdraw(request)) {
    const std::uint32_t spent = platform::GetTickCount() - start;
    view = WaitEnded(request, spent < START_FIRMWARE_BOUND_MS ? START_FIRMWARE_BOUND_MS - spent : 0);
    if (!view.Ended()) Cancel(request);
  }
  return view.outcome == TOutcome::Done ? 1 : -1;
}

int TVaultCore::StartUpdateExtended(const std::string& path, int fileType, TRequestPtr* request) {
  return StartModbusUpdate(path, fileType, 0, request);
}

int TVaultCore::StartUpdateNX90(const std::string& path, int moduleType, TRequestPtr* request) {
  return StartModbusUpdate(path, ALL_FILE_TYPES, moduleType, request);
}

int TVaultCore::StartModbusUpdate(const std::string& path, int fileType, int moduleType, TRequestPtr* request) {
  if (!platform::FileExists(path)) return -1;
  std::lock_guard<std::mutex> guard(dataLock_);
  std::lock_guard<std::mutex> command(commandLock_);
  if (CloseCalledLocked()) return DropStartLocked(CMD_MODBUS_UPDATE, request);
  // Refused before anything changes: the data of the waiting request
  // stays its own.
  if (waiting_) return START_REFUSED;
  FirmwareRunning.store(true);
  FirmwareFileSpec.path = Widen(path);
  FileType = fileType;
  ModuleType = moduleType;
  TRequestPtr submitted = SubmitLocked(CMD_MODBUS_UPDATE);
  if (request != nullptr) *request = std::move(submitted);
  return 1;
}

// Tried rather than waited for (the sanitizer sees no timed locks); the
// worker, which takes the lock for every pass, gives way between passes
// while someone waits.
bool TVaultCore::LockPortWithin(std::uint32_t waitMs) {
  PortWaiters.fetch_add(1);
  const std::uint32_t start = platform::GetTickCount();
  bool locked = false;
  for (;;) {
    locked = PortLock.try_lock();
    if (locked || platform::GetTickCount() - start >= waitMs) break;
    platform::Sleep(1);
  }
  PortWaiters.fetch_sub(1);
  return locked;
}

bool TVaultCore::OpenPortFromCaller(std::uint32_t waitMs) {
  if (!Port) {
    Connected.store(false);
    return false;
  }
  // An update or a job owns the worker, and between two of its passes the
  // port too: a reopen and a new catch would abandon that work half done.
  const auto busy = [this](int s) { return JobRunning() || UpdateState(s) || JobState(s); };
  const std::uint32_t start = platform::GetTickCount();
  for (;;) {
    if (busy(State.load())) return false;
    const std::uint32_t spent = platform::GetTickCount() - start;
    if (spent >= waitMs) return false;
    // A close the worker has taken goes first: its callers are told that
    // the port was closed, so it is not opened again under them.
    if (State.load() == ST_CLOSE_PORT) {
      platform::Sleep(1);
      continue;
    }
    if (!LockPortWithin(waitMs - spent)) return false;
    if (State.load() != ST_CLOSE_PORT) break;
    PortLock.unlock();
  }
  std::lock_guard<std::mutex> guard(PortLock, std::adopt_lock);
  // The worker may have taken a start while this caller waited for the port.
  if (busy(State.load())) return false;
  Connected.store(false);
  try {
    Port->Open();
  } catch (...) {
    return false;
  }
  int s = State.load();
  do {
    // A Modbus start is taken without the port (in ST_WAIT_COMMAND), and a
    // close without it (at the end of a pass).
    if (busy(s) || s == ST_CLOSE_PORT) return false;
  } while (!State.compare_exchange_weak(s, ST_OPEN_PORT));
  return true;
}

bool TVaultCore::RetargetPort(int portNumber, std::uint32_t waitMs) {
  if (!Port) return false;
  // An update or a job stays with the motor it began with: moved half way,
  // its remaining steps would reach a motor that never had the first ones.
  // Refused at once, as the wait would last as long as the work.
  if (RetargetRefused()) return false;
  if (!LockPortWithin(waitMs)) return false;
  std::lock_guard<std::mutex> guard(PortLock, std::adopt_lock);
  if (RetargetRefused()) return false;
  // The port it is on: reopened, it could fail to open and leave the
  // library without a port.
  if (portNumber == Port->Port()) return true;
  // The new port first: one that cannot be opened (an adapter absent or
  // busy) leaves the library on the old one, connected as before, and its
  // number is never stored, so that no later OpenPort reaches whatever
  // appears there.
  try {
    Port->SwitchPort(portNumber);
  } catch (...) {
    return false;
  }
  LeaveMotor();
  return true;
}

void TVaultCore::SetLibraryFolder(const std::string& folder) {
  std::lock_guard<std::mutex> guard(dataLock_);
  LibraryFolder = folder;
}

std::string TVaultCore::GetLibraryFolder() const {
  std::lock_guard<std::mutex> guard(dataLock_);
  return LibraryFolder;
}

void TVaultCore::GetBooterData(int& version, std::string& text, std::uint16_t& hardwareRevision) const {
  std::lock_guard<std::mutex> guard(versionLock_);
  version = BooterVersion.load();
  text = BooterVersionText;
  hardwareRevision = HardwareRevision.load();
}

void TVaultCore::SetBooterData(int version, const std::string& text, std::uint16_t hardwareRevision,
                               bool setHardware) {
  std::lock_guard<std::mutex> guard(versionLock_);
  BooterVersion.store(version);
  BooterVersionText = text;
  if (setHardware) HardwareRevision.store(hardwareRevision);
}

// ---------------------------------------------------------------------------
// The state machine.

bool TVaultCore::IsStartCommand(int command) {
  return IsUpdateCommand(command) || command == CMD_START_FIRMWARE;
}

bool TVaultCore::IsUpdateCommand(int command) {
  return command == CMD_CLASSIC_UPDATE || command == CMD_MODBUS_UPDATE;
}

bool TVaultCore::UpdateState(int s) {
  switch (s) {
    case ST_MODBUS_PREPARE:
    case ST_MODBUS_UPDATE:
    case ST_ERASE_BLOCKS:
    case ST_WRITE_DATA:
    case ST_WRITE_EPPDATA:
    case ST_START_APP:
    case ST_WAIT_FW_ANSWER:
    case ST_START_FIRMWARE:
      return true;
    default:
      return false;
  }
}

bool TVaultCore::JobState(int s) {
  switch (s) {
    case ST_READ_ACCESS_REQ:
    case ST_READ_ACCESS_READY:
    case ST_WRITE_ACCESS_REQ:
    case ST_WRITE_ACCESS_READY:
    case ST_CUSTOM_REQ:
    case ST_CUSTOM_READY:
      return true;
    default:
      return false;
  }
}

void TVaultCore::Fail(int from, int code) {
  UpdateResults.push_back(code);
  MoveState(from, ST_FAILED);
}

bool TVaultCore::Stopping() const { return Terminated() || StopFlag.load(); }

bool TVaultCore::StopRequested() const { return Stopping() || CloseRequest.load() || RunningCancelled(); }

bool TVaultCore::SleepWatching(std::uint32_t ms) {
  const std::uint32_t start = platform::GetTickCount();
  for (;;) {
    if (StopRequested()) return false;
    const std::uint32_t elapsed = platform::GetTickCount() - start;
    if (elapsed >= ms) return true;
    platform::Sleep(ms - elapsed < kWatchStepMs ? ms - elapsed : kWatchStepMs);
  }
}

vault::TSerCom& TVaultCore::PortRef() {
  if (!Port) throw TSerErr(1, "Error opening port");
  return *Port;
}

bool TVaultCore::UsesPort(int s) {
  switch (s) {
    case ST_WAIT_COMMAND:
    case ST_CHECK_SEARCH:
    case ST_FW_NO_BOOT:
    case ST_READ_ACCESS_REQ:
    case ST_READ_ACCESS_READY:
    case ST_WRITE_ACCESS_REQ:
    case ST_WRITE_ACCESS_READY:
    case ST_FINISHED:
    case ST_FAILED:
    case ST_CUSTOM_REQ:
    case ST_CUSTOM_READY:
      return false;
    default:
      return s >= ST_OPEN_PORT && s <= ST_START_FIRMWARE;
  }
}

void TVaultCore::Execute() {
  if (StopFlag.load()) {
    Finished.store(true);
    return;
  }
  for (;;) {
    if (Terminated()) break;
    const int peek = State.load();
    try {
      if (UsesPort(peek)) {
        {
          std::lock_guard<std::mutex> guard(PortLock);
          // A caller may have moved the state while it held the port.
          RunState(State.load());
        }
        if (PortWaiters.load() > 0) platform::Sleep(kGiveWayMs);
      } else {
        RunState(peek);
      }
    } catch (...) {
      // The state runs again on the next pass; a pause keeps a failure that
      // comes at once from spinning.
      platform::Sleep(kFailedPassPauseMs);
    }
    EndOfPass();
    if (StopFlag.load()) break;
  }
  // A caller that still waits learns that nothing more comes.
  EndAllRequests();
  Finished.store(true);
}

void TVaultCore::RunState(int s) {
  switch (s) {
    case ST_WAIT_COMMAND:
      platform::Sleep(kWaitCommandPauseMs);
      TakeModbusUpdate(ST_WAIT_COMMAND);
      return;
    case ST_OPEN_PORT:
      OpenPortState();
      return;
    case ST_SEND_CATCH:
      for (int i = 0; i < 4; ++i) PortRef().WriteBlock(CatchPattern.data(), static_cast<unsigned>(CatchPattern.size()));
      MoveState(s, ST_BOOTER_HELLO);
      return;
    case ST_BOOTER_HELLO:
      BooterHello();
      return;
    case ST_BOOTER_READY:
      BooterReady();
      return;
    case ST_CHECK_SEARCH:
      if (!SearchFlag.load()) {
        MoveState(s, ST_BOOTER_HELLO);
      } else if (!MotorLink) {
        Fail(s, RES_UNKNOWN);
      } else {
        MoveState(s, ST_READ_FW_STATUS);
      }
      return;
    case ST_READ_FW_STATUS:
      ReadFirmwareStatus();
      return;
    case ST_FW_TO_BOOT_1:
      SwitchToBoot(s, modbusif::BOOT_SWITCH_CODE_1, ST_FW_TO_BOOT_2);
      return;
    case ST_FW_TO_BOOT_2:
      SwitchToBoot(s, modbusif::BOOT_SWITCH_CODE_2, ST_BOOT_RESTART_WAIT);
      return;
    case ST_BOOT_RESTART_WAIT:
      BootRestartWait();
      return;
    case ST_REOPEN_SLOW:
      PortRef().SetBaudRate(PORT_BAUD);
      PortRef().Open();
      MoveState(s, ST_BOOTER_HELLO);
      return;
    case ST_MODBUS_PREPARE:
      ModbusPrepare();
      return;
    case ST_MODBUS_UPDATE:
      ModbusUpdate();
      return;
    case ST_READ_ACCESS_REQ:
      keepAlive_ = kKeepAliveAfterAccess;
      MoveState(s, ST_READ_ACCESS_READY);
      return;
    case ST_WRITE_ACCESS_REQ:
      keepAlive_ = kKeepAliveAfterAccess;
      MoveState(s, ST_WRITE_ACCESS_READY);
      return;
    case ST_CUSTOM_REQ:
      MoveState(s, ST_CUSTOM_READY);
      return;
    case ST_CLOSE_PORT:
      ClosePortState();
      return;
    case ST_FINISHED:
    case ST_FAILED:
      EndState(s);
      return;
    case ST_ERASE_BLOCKS:
    case ST_WRITE_DATA:
    case ST_WRITE_EPPDATA:
      ClassicStep(s);
      return;
    case ST_START_APP:
      StartApp();
      return;
    case ST_WAIT_FW_ANSWER:
      WaitFirmwareAnswer();
      return;
    case ST_START_FIRMWARE:
      StartFirmwareState();
      return;
    default:
      // Parked states (the port belongs to a caller's job, or the firmware
      // cannot switch) and values without a state.
      platform::Sleep(kIdlePassPauseMs);
      return;
  }
}

bool TVaultCore::TakeModbusUpdate(int from) {
  std::lock_guard<std::mutex> guard(dataLock_);
  // Before the take: a caller's give-up can only come after it.
  Manager.ClearStop();
  if (!TakeCommandInto(CMD_MODBUS_UPDATE, from, ST_MODBUS_PREPARE)) return false;
  // The data goes with the command: copied as the command is taken, so that
  // a later start cannot change a running download.
  runFileSpec_ = FirmwareFileSpec;
  runFileType_ = FileType;
  runModuleType_ = ModuleType;
  FirmwareRunning.store(true);
  downloadStarts_ = 0;
  updateCodesFrom_ = UpdateResults.size();
  return true;
}

void TVaultCore::OpenPortState() {
  SetBooterData(0, std::string(), 0, false);
  // A new link begins at the greeting rate.
  updateRateSet_ = false;
  vault::TSerCom& port = PortRef();
  port.SetBaudRate(PORT_BAUD);
  if (!port.IsOpen()) {
    // Waits for a caller to open the port.
    platform::Sleep(kIdlePassPauseMs);
    return;
  }
  port.SetFixedTimeouts(kFixedTimeoutsMs);
  MoveState(ST_OPEN_PORT, LongCatch.load() ? ST_SEND_CATCH : ST_CHECK_SEARCH);
}

void TVaultCore::BooterHello() {
  vault::TSerCom& port = PortRef();
  int next = ST_BOOTER_HELLO;
  // A job asked for before this handshake began is stale: its caller saw
  // no connection. One asked for later found the connection that this
  // handshake makes, and stays.
  const TRequestPtr staleJob = WaitingJob();
  try {
    BooterVersion.store(0);
    port.Drain();
    port.Open();
    port.SetFixedTimeouts(kFixedTimeoutsMs);
    SendFrame(motor::BL_FRAME_BASE + motor::BL_HELLO, nullptr, 0);
    ReadReply(motor::BL_HELLO, kHelloTimeoutMs, nullptr);
    bool completed = false;
    const int version = QueryBooterVersion(completed);
    // A bootloader that does not tell its version is not a connection: the
    // block check words and the jobs' roads depend on it.
    if (!completed) throw 1;
    BooterVersion.store(version);
    // A start waits for its state.
    DropStaleJob(staleJob);
    Connected.store(true);
    keepAlive_ = kKeepAliveAfterHello;
    next = ST_BOOTER_READY;
  } catch (...) {
    try {
      SendRecoveryTelegrams();
    } catch (...) {
    }
  }
  if (TakeModbusUpdate(ST_BOOTER_HELLO)) {
    // The Modbus road reopens the port at its own rate.
    port.Close();
    return;
  }
  if (next != ST_BOOTER_HELLO) MoveState(ST_BOOTER_HELLO, next);
}

void TVaultCore::SendRecoveryTelegrams() {
  vault::TSerCom& port = PortRef();
  port.Open();
  port.SetFixedTimeouts(kFixedTimeoutsMs);
  const std::uint8_t address = MotorAddress.load();
  const auto knock = CommandTelegram(motor::CMD_KNOCK, address);
  port.WriteBlock(knock.data(), static_cast<unsigned>(knock.size()));
  platform::Sleep(kKnockToEnterMs);
  const auto enter = CommandTelegram(kEnterCommandType2, address);
  port.WriteBlock(enter.data(), static_cast<unsigned>(enter.size()));
  for (int i = 0; i < 2; ++i) port.WriteBlock(CatchPattern.data(), static_cast<unsigned>(CatchPattern.size()));
  platform::Sleep(kAfterRecoveryMs);
}

void TVaultCore::BooterReady() {
  try {
    SendFrame(motor::BL_FRAME_BASE + motor::BL_HELLO, nullptr, 0);
    ReadReply(motor::BL_HELLO, kHelloTimeoutMs, nullptr);
  } catch (...) {
    platform::Sleep(kKeepAliveFailurePauseMs);
    if (keepAlive_ == 0) {
      Connected.store(false);
      MoveState(ST_BOOTER_READY, ST_OPEN_PORT);
    }
    --keepAlive_;
    return;
  }
  keepAlive_ = kKeepAliveAfterHello;
  struct Route {
    int command;
    int next;
  };
  static constexpr Route kRoutes[] = {
      {CMD_READ_ACCESS, ST_READ_ACCESS_REQ},   {CMD_WRITE_ACCESS, ST_WRITE_ACCESS_REQ},
      {CMD_START_FIRMWARE, ST_START_FIRMWARE},
      {CMD_CUSTOM_COMMAND, ST_CUSTOM_REQ},
  };
  if (TakeModbusUpdate(ST_BOOTER_READY)) return;
  const int command = Command.load();
  if (command == CMD_CLASSIC_UPDATE) {
    // Taken under the block list's lock: a caller's load never overlaps it.
    TakeClassicUpdate();
    return;
  }
  for (const Route& r : kRoutes) {
    if (r.command == command) {
      TakeCommandInto(command, ST_BOOTER_READY, r.next);
      return;
    }
  }
}

void TVaultCore::ReadFirmwareStatus() {
  PortRef().SetBaudRate(MODBUS_BAUD);
  std::int32_t value = 0;
  if (!MotorLink->ReadRegister(MOTOR_SLAVE, STATUS_REGISTER, &value)) {
    MoveState(ST_READ_FW_STATUS, ST_REOPEN_SLOW);
    return;
  }
  const bool canSwitch = (static_cast<std::uint32_t>(value) & STATUS_BOOT_SWITCH) != 0;
  FirmwareRunning.store(canSwitch);
  MoveState(ST_READ_FW_STATUS, canSwitch ? ST_FW_TO_BOOT_1 : ST_FW_NO_BOOT);
}

void TVaultCore::SwitchToBoot(int from, std::uint32_t code, int next) {
  if (MotorLink->WriteRegister32(MOTOR_SLAVE, COMMAND_REGISTER, code) > 0) {
    MoveState(from, next);
  } else {
    Fail(from, RES_UNKNOWN);
  }
}

void TVaultCore::BootRestartWait() {
  platform::Sleep(kRestartWaitPauseMs);
  // The restarted bootloader greets at the rate the firmware ran at; until
  // it answers, the state stays.
  SendFrame(motor::BL_FRAME_BASE + motor::BL_HELLO, nullptr, 0);
  ReadReply(motor::BL_HELLO, kHelloTimeoutMs, nullptr);
  MoveState(ST_BOOT_RESTART_WAIT, ST_BOOTER_HELLO);
}

void TVaultCore::ModbusPrepare() {
  vault::TSerCom& port = PortRef();
  try {
    port.SetBaudRate(MODBUS_BAUD);
    port.Open();
  } catch (...) {
    // The port's own retries are spent; a port that cannot be had does not
    // come by trying again, and no motor was seen.
    FirmwareRunning.store(false);
    Fail(ST_MODBUS_PREPARE, RES_COM_PORT_ERROR);
    return;
  }
  FirmwareRunning.store(false);
  AltMotorType = false;
  std::int32_t value = 0;
  // A reply lost, late, damaged or another slave's is read again: a read
  // changes nothing in the motor. What is left of a failed reply, or comes
  // after it, is dropped first: the motor link reads whatever waits.
  bool answered = MotorLink->ReadRegister(MOTOR_SLAVE, STATUS_REGISTER, &value);
  for (int read = 1; !answered && read < kStatusTelegramReads; ++read) {
    platform::Sleep(kNoAnswerPauseMs);
    port.DiscardInput();
    answered = MotorLink->ReadRegister(MOTOR_SLAVE, STATUS_REGISTER, &value);
  }
  if (!answered) {
    Fail(ST_MODBUS_PREPARE, RES_MOTOR_NOT_RESPONDING);
    platform::Sleep(kNoAnswerPauseMs);
    return;
  }
  const std::uint32_t status = static_cast<std::uint32_t>(value);
  if ((status & STATUS_BOOT_SWITCH) == 0) {
    Fail(ST_MODBUS_PREPARE, RES_FW_NO_BOOT);
    return;
  }
  FirmwareRunning.store(true);
  AltMotorType = (status & STATUS_ALT_MOTOR) != 0;
  MoveState(ST_MODBUS_PREPARE, ST_MODBUS_UPDATE);
}

bool TVaultCore::RoadCodedSince(std::size_t from) {
  // Tag 0 alone: the codes of the requests that callers give up meanwhile
  // bear their own tags.
  return !UpdateResults.CodesSince(from, 0).empty();
}

void TVaultCore::ModbusUpdate() {
  Manager.SetPort(Port.get());
  ModbusProgress.store(0);
  Manager.SetMotorType(AltMotorType ? modbusif::MOTOR_TYPE_ALT : modbusif::MOTOR_TYPE_STD);
  const std::size_t codesBefore = UpdateResults.size();
  ++downloadStarts_;
  bool ok = false;
  try {
    ok = Manager.DoFirmware(runFileSpec_, runModuleType_, true, AltMotorType, runFileType_);
  } catch (...) {
    // The pass runs the download again, but not without end: a motor that
    // fails in the middle of each download would be sent the package again
    // and again, with progress that keeps every watcher waiting. Nor once a
    // start of flashing went out: the device may be flashing, and the new
    // lock and announcement would cut it.
    if (downloadStarts_ < MODBUS_DOWNLOAD_STARTS && !Manager.StartOfFlashingSent()) {
      // The next pass runs the download again: how this try broke off is not
      // how the update ends, should the next one complete.
      UpdateResults.Withdraw(codesBefore);
      throw;
    }
    if (RoadCodedSince(updateCodesFrom_)) {
      MoveState(ST_MODBUS_UPDATE, ST_FAILED);
    } else {
      Fail(ST_MODBUS_UPDATE, RES_MOTOR_NOT_RESPONDING);
    }
    return;
  }
  if (ok) {
    MoveState(ST_MODBUS_UPDATE, ST_WAIT_FW_ANSWER);
  } else if (RoadCodedSince(codesBefore)) {
    // The manager has named the failure.
    MoveState(ST_MODBUS_UPDATE, ST_FAILED);
  } else {
    // A failure without a code would read as success.
    Fail(ST_MODBUS_UPDATE, Manager.AbortFlag.load() ? RES_ABORTED : RES_UNKNOWN);
  }
}

void TVaultCore::ClosePortState() {
  {
    // The worker's own close after an update serves the callers' requests
    // that came meanwhile.
    std::lock_guard<std::mutex> guard(commandLock_);
    TakeClosesLocked(ST_CLOSE_PORT);
  }
  Connected.store(false);
  ReturnToGreetingRate();
  try {
    if (Port && Port->IsOpen()) {
      // Bytes still on their way are taken in before the port goes; a
      // stopping worker does not wait for a line that keeps talking.
      if (!Stopping()) Port->ReadUntilQuiet();
      Port->Send();
      Port->Close();
    }
  } catch (...) {
    {
      std::lock_guard<std::mutex> guard(commandLock_);
      EndClosesLocked(false);
    }
    Fail(ST_CLOSE_PORT, RES_COM_PORT_ERROR);
    return;
  }
  std::lock_guard<std::mutex> guard(commandLock_);
  // Each caller's ClosePort returns once its port is closed.
  EndClosesLocked(true);
  int s = ST_CLOSE_PORT;
  if (State.compare_exchange_strong(s, ST_FINISHED)) EndRunningLocked(ST_FINISHED);
}

void TVaultCore::EndState(int s) {
  if (s == ST_FAILED) Connected.store(false);
  if (!SleepWatching(kEndStatePauseMs)) return;
  // A Modbus start given while the last update was being prepared may have
  // seen that preparation clear FirmwareRunning behind it; it still runs.
  if (FirmwareRunning.load() || Command.load() == CMD_MODBUS_UPDATE) MoveState(s, ST_WAIT_COMMAND);
}

void TVaultCore::ClassicStep(int s) {
  std::lock_guard<std::mutex> guard(blocksLock_);
  const LateReplies late(*this);
  // A step its caller gave up on ends early without failing: the end of
  // the pass cuts the update, which then reports its own 47.
  const auto cut = [this] { return RunningCancelled(); };
  // The bootloader is let go at the greeting rate before the failure is
  // reported, so that a caller who learns of it and opens the port finds it.
  const auto fail = [this, s](int lastError, int code) {
    LastError.store(lastError);
    ReturnToGreetingRate();
    Fail(s, code);
  };
  switch (s) {
    case ST_ERASE_BLOCKS:
      // A package without what this bootloader takes would leave the motor
      // erased and report success.
      if (const int code = MissingBlocksCode(); code != 0) {
        fail(UPD_ERR_DATA, code);
        return;
      }
      if (EraseBlocks() <= 0) {
        if (cut()) return;
        fail(UPD_ERR_ERASE, RES_ERASE_FAILED);
        return;
      }
      updateRateSet_ = true;
      if (SetUpdateBaud(UpdateBaudIndex.load()) <= 0) {
        fail(UPD_ERR_BAUD, RES_BAUD_FAILED);
        return;
      }
      MoveState(s, ST_WRITE_DATA);
      return;
    case ST_WRITE_DATA:
      FpgaProgress.store(0);
      if (WriteDataBlocks() <= 0) {
        if (cut()) return;
        fail(UPD_ERR_DATA, RES_DATA_FAILED);
        return;
      }
      MoveState(s, ST_WRITE_EPPDATA);
      return;
    case ST_WRITE_EPPDATA:
      if (WriteEppDataBlocks() <= 0) {
        if (cut()) return;
        fail(UPD_ERR_EPPDATA, RES_EPPDATA_FAILED);
        return;
      }
      appStartSent_ = false;
      MoveState(s, ST_START_APP);
      return;
    default:
      return;
  }
}

void TVaultCore::StartApp() {
  // Once per update: a pass whose report was cut by a close that its caller
  // then took back runs this state again, and the application must not be
  // started a second time under its own FPGA load.
  if (!appStartSent_) {
    appStartSent_ = true;
    // The application takes the line over; the bootloader's rate no longer counts.
    updateRateSet_ = false;
    try {
      SendFrame(motor::BL_FRAME_BASE + motor::BL_START_APP, nullptr, 0);
    } catch (...) {
    }
  }
  // A report cut by a close request leaves the state, so that the close
  // counts as one that cut the start of the application.
  if (BooterVersion.load() >= 50 && !FpgaLoadReport()) return;
  MoveState(ST_START_APP, ST_CLOSE_PORT);
}

bool TVaultCore::FpgaLoadReport() {
  if (!SleepWatching(kFpgaReportStartMs)) return false;
  FpgaProgress.store(0);
  int failuresLeft = kFpgaReportFailures;
  const std::uint32_t start = platform::GetTickCount();
  for (;;) {
    if (FpgaProgress.load() == 100) return true;
    if (StopRequested()) return false;
    // A bootloader that keeps reporting less than 100 holds the worker no
    // longer than the limit.
    if (platform::GetTickCount() - start >= FPGA_REPORT_LIMIT_MS) return true;
    std::uint8_t data[16] = {};
    try {
      ReadReply(motor::BL_FPGA_PROGRESS, kFpgaReplyTimeoutMs, data);
      FpgaProgress.store(data[0]);
    } catch (...) {
      FpgaProgress.store(-1);
      if (--failuresLeft == 0) return true;
    }
  }
}

void TVaultCore::WaitFirmwareAnswer() {
  const std::uint32_t start = platform::GetTickCount();
  for (;;) {
    if (platform::GetTickCount() - start >= kFirmwareAnswerLimitMs) {
      Fail(ST_WAIT_FW_ANSWER, RES_NO_ANSWER);
      return;
    }
    // Only a stopping worker cuts the poll: a close is taken once the
    // firmware has answered, and an update whose firmware answers has not
    // failed.
    if (Stopping()) return;
    std::int32_t value = 0;
    const bool answered = MotorLink->ReadRegister(MOTOR_SLAVE, STATUS_REGISTER, &value);
    platform::Sleep(kFirmwareAnswerPauseMs);
    if (answered) {
      MoveState(ST_WAIT_FW_ANSWER, ST_CLOSE_PORT);
      return;
    }
  }
}

void TVaultCore::StartFirmwareState() {
  {
    // From here the start may reach the motor; cut before, it never ran.
    std::lock_guard<std::mutex> guard(commandLock_);
    if (running_) running_->begun = true;
  }
  const std::uint32_t start = platform::GetTickCount();
  try {
    SendFrame(motor::BL_FRAME_BASE + motor::BL_START_APP, nullptr, 0);
  } catch (...) {
  }
  while (platform::GetTickCount() - start < kStartFirmwarePauseMs) platform::Sleep(1);
  MoveState(ST_START_FIRMWARE, ST_WAIT_FW_ANSWER);
}
