// The download: one state machine per file over the file-transfer exchanges,
// with the motor locked for its duration.
#include <algorithm>
#include <functional>
#include <set>

#include "modbus/Modbusprotocolmanager.h"
#include "platform/Clock.h"

namespace ModbusNB {

namespace {

constexpr std::uint32_t kRm4PollPauseMs = 100;
// Before a request is asked again after a reply that failed (a file's
// status after a damaged reply too).
constexpr std::uint32_t kAskAgainPauseMs = 100;
// A request that changes nothing in the device, whose reply is lost, late,
// damaged or another slave's, is asked this often in all.
constexpr int kAskTries = 3;
constexpr std::uint32_t kRm4NoProgressLimitMs = 20000;
// How long a device may stay silent, every reading failing, while it may be
// flashing; the road then ends without a word to it.
constexpr std::uint32_t kResetWindowMs = 60000;
constexpr std::uint32_t kResetRetryPauseMs = 1000;
// Rounds of asking for the file's status in a row that bring nothing new
// (the same chunks still missing, or a damaged reply) before the file counts
// as not loadable. A round that brings chunks in does not count.
constexpr int kResendRounds = 3;
// How long a device must stay away, every reading failing, before it counts
// as restarted although its progress did not fall. A restart (power-on,
// bootloader, firmware) keeps it away for seconds. One lost, late or damaged
// reply is followed by a reading one pause (kResetRetryPauseMs) after it
// failed; only a second failure in a row, a read window later, reaches the
// spell.
constexpr std::uint32_t kRestartSpellMs = 2000;
// A code for the command register whose echo is not the device's own (none,
// damaged, another slave's, behind noise) is written again: this often in
// all, this far apart. The tries outlast a device that restarts right after
// its flash is done.
constexpr int kCommandTries = 3;
constexpr std::uint32_t kCommandAgainPauseMs = 500;
// A lock that the device answers with "busy" is written again this far
// apart, as long as it has said so for less than the limit.
constexpr std::uint32_t kBusyPauseMs = 1000;
constexpr std::uint32_t kBusyLimitMs = 10000;
// After a start of flashing whose reply did not say "taken", the device is
// asked this far apart; this many sound readings without the job make a
// refusal.
constexpr std::uint32_t kJobLookPauseMs = 500;
constexpr int kJobLookReadings = 2;

const wchar_t* const kNetx90Timeout = L"Timeout waiting for netX90 to reset";

// Holds the device for one download: the lock action when built, the unlock
// and close actions when it goes, whatever way the download leaves.
class FileLockerRAII {
 public:
  FileLockerRAII(std::function<bool()> lockAction, std::function<bool()> unlockAction, std::function<void()> closeAction)
      : lock_(std::move(lockAction)), unlock_(std::move(unlockAction)), close_(std::move(closeAction)) {
    if (lock_) {
      try {
        locked_ = lock_();
      } catch (...) {
        locked_ = false;
      }
    }
  }
  FileLockerRAII(const FileLockerRAII&) = delete;
  FileLockerRAII& operator=(const FileLockerRAII&) = delete;
  virtual ~FileLockerRAII() {
    try {
      if (unlock_) locked_ = unlock_();
      if (close_) close_();
    } catch (...) {
    }
  }
  bool Locked() const { return locked_; }

 private:
  std::function<bool()> lock_;
  std::function<bool()> unlock_;
  std::function<void()> close_;
  bool locked_ = false;
};

void Log(const wchar_t* text) { MessageLog.Add(text); }

std::uint32_t PerMille(std::uint64_t value) { return static_cast<std::uint32_t>((value >> 4) & 0xFFFu); }
std::uint32_t JobsTaken(std::uint64_t value) { return static_cast<std::uint32_t>((value >> 24) & 0xFFu); }
std::uint32_t JobsFinished(std::uint64_t value) { return static_cast<std::uint32_t>((value >> 16) & 0xFFu); }
// The device's done: the per-mille field at least 951, and as many jobs
// finished as taken, not none.
bool MeetsDoneTest(std::uint64_t value) {
  return (value & 0xFFF0u) >= (kFlashDonePerMille << 4) && JobsFinished(value) != 0 &&
         JobsFinished(value) == JobsTaken(value);
}
// The two job counters together: 0 from a device that counts no jobs.
std::uint32_t Counts(std::uint64_t value) { return static_cast<std::uint32_t>((value >> 16) & 0xFFFFu); }
// A job taken and not finished: the device flashes.
bool ShowsJobUnderWay(std::uint64_t value) { return JobsTaken(value) != JobsFinished(value); }

// What the readings of a flash wait tell about the job just started. A
// failed reading (none, late, damaged) tells nothing and is read again.
// Readings that still show the job count of before the start are the last
// job's: they show no progress of this one, and their done is not its done.
// The job is done at a reading that meets the done test. The device counts
// as restarted when its progress falls back and the reading after confirms
// the fall (a single lower reading may be an older reply), or when it was
// away for a restart's spell and came back without more progress than it
// had shown. A restart ends the flashing as done only after a done reading.
//
// The module's wait ends at its restart whatever its job counters say, so a
// module that shows no counters at all (every reading, the one before the
// start too, has them 0) could never meet the done test: for such a module
// a job is seen when its progress moves from the reading before the start,
// and its done is the per mille alone.
class FlashWatch {
 public:
  enum class TReading { Flashing, Done, Restarted };
  FlashWatch(std::optional<std::uint64_t> before, bool doneByPerMilleWithoutCounts)
      : counted_(before.has_value()),
        jobsBefore_(before ? JobsTaken(*before) : 0u),
        perMilleBefore_(before ? PerMille(*before) : 0u),
        countsSeen_(before && Counts(*before) != 0),
        perMilleDone_(doneByPerMilleWithoutCounts) {}
  void Failed(std::uint32_t now) {
    if (away_) return;
    away_ = true;
    awaySince_ = now;
  }
  std::uint32_t AwayFor(std::uint32_t now) const { return away_ ? now - awaySince_ : 0; }
  TReading Read(std::uint64_t value, std::uint32_t now) {
    last_ = value;
    countsSeen_ = countsSeen_ || Counts(value) != 0;
    const bool uncounted = perMilleDone_ && !countsSeen_;
    jobSeen_ = jobSeen_ || !counted_ || JobsTaken(value) != jobsBefore_ ||
               (uncounted && PerMille(value) != perMilleBefore_);
    const std::uint32_t perMille = jobSeen_ ? PerMille(value) : 0u;
    const bool backFromSpell = away_ && now - awaySince_ >= kRestartSpellMs;
    away_ = false;
    const bool done = jobSeen_ && (MeetsDoneTest(value) || (uncounted && perMille >= kFlashDonePerMille));
    doneSeen_ = doneSeen_ || done;
    bool restarted = false;
    if (perMille < highest_) {
      restarted = fallPending_;
      fallPending_ = !restarted;
    } else {
      fallPending_ = false;
      restarted = backFromSpell && perMille <= highest_;
    }
    highest_ = std::max(highest_, perMille);
    if (restarted) return TReading::Restarted;
    return done ? TReading::Done : TReading::Flashing;
  }
  bool DoneSeen() const { return doneSeen_; }
  // The last reading fell, and the next one tells whether the device restarted.
  bool FallPending() const { return fallPending_; }
  std::uint64_t LastReading() const { return last_; }

 private:
  bool counted_;  // the job count of before the start is known
  std::uint32_t jobsBefore_;
  std::uint32_t perMilleBefore_;
  bool countsSeen_;    // a reading showed job counters
  bool perMilleDone_;  // without counters, done is the per mille alone
  bool jobSeen_ = false;
  bool doneSeen_ = false;
  bool fallPending_ = false;
  std::uint32_t highest_ = 0;
  std::uint64_t last_ = 0;
  bool away_ = false;
  std::uint32_t awaySince_ = 0;
};

}  // namespace

void TModbusProtocolManager::Progress(std::int64_t percent) { LastProgress.store(std::clamp<std::int64_t>(percent, 0, 100)); }

TModbusProtocolManager::TCommandEcho TModbusProtocolManager::WriteCommandCode(std::uint32_t code) {
  if (Port == nullptr) return TCommandEcho::Unconfirmed;
  const int reg = CommandRegisterNo();
  for (int attempt = 1; attempt <= kCommandTries; ++attempt) {
    try {
      if (WriteRegister(reg, RegisterSize(reg), code)) return TCommandEcho::Confirmed;
      // The device's refusal ends the tries; it is one only while no
      // earlier try may have landed.
      if (lastException_) return attempt == 1 ? TCommandEcho::Refused : TCommandEcho::Unconfirmed;
    } catch (...) {
    }
    if (attempt < kCommandTries) {
      Log(L"DoFirmware, command register write not confirmed - writing again");
      platform::Sleep(kCommandAgainPauseMs);
    }
  }
  return TCommandEcho::Unconfirmed;
}

template <typename Exchange>
bool TModbusProtocolManager::AskUntilAnswered(const wchar_t* againLine, Exchange exchange) {
  for (int attempt = 1;; ++attempt) {
    try {
      if (exchange()) return true;
    } catch (...) {
      if (attempt >= kAskTries) throw;
    }
    if (attempt >= kAskTries) ThrowReceiveError();
    if (Halted()) return false;
    Log(againLine);
    platform::Sleep(kAskAgainPauseMs);
  }
}

TModbusProtocolManager::TCommandEcho TModbusProtocolManager::WriteLockCode() {
  const std::uint32_t start = platform::GetTickCount();
  for (;;) {
    const TCommandEcho lock = WriteCommandCode(modbusif::DOWNLOAD_LOCK_CODE);
    // A busy device has refused the lock and done nothing with it: it is
    // asked again a while later. Any other answer stands.
    const bool busy = lock == TCommandEcho::Refused && lastException_ && lastException_->code == modbusif::EX_DEVICE_BUSY;
    if (!busy || Halted() || platform::GetTickCount() - start >= kBusyLimitMs) return lock;
    Log(L"DoFirmware, lock refused, the device is busy - asking again");
    platform::Sleep(kBusyPauseMs);
  }
}

bool TModbusProtocolManager::LockDevice() {
  if (Port == nullptr) return false;
  const TCommandEcho lock = WriteLockCode();
  // Refused (still busy, or for good): the device is not locked.
  if (lock == TCommandEcho::Refused) return false;
  if (lock == TCommandEcho::Confirmed) {
    const int status = modbusif::StatusRegister(MotorType.load());
    try {
      if (AskUntilAnswered(L"DoFirmware, status read after the lock failed - reading again", [this, status] {
            (void)ReadRegister(status, RegisterSize(status));
            return true;
          })) {
        return true;
      }
    } catch (...) {
    }
  }
  // The device may hold the lock of a download that ends here: it is given back.
  (void)WriteCommandCode(modbusif::DOWNLOAD_FAILED_CODE);
  return false;
}

bool TModbusProtocolManager::FlashBrokenOff(std::uint64_t lastReading) {
  UpdateResults.push_back(RESULT_FLASHING_ERROR);
  stopPasses_ = true;
  // Back without the image, the device is told; one whose last reading still
  // shows a job under way may yet be flashing, and is told nothing.
  if (!ShowsJobUnderWay(lastReading)) {
    LeaveFlash();
    (void)WriteCommandCode(modbusif::DOWNLOAD_FAILED_CODE);
  }
  return false;
}

std::optional<std::uint64_t> TModbusProtocolManager::FlashReadingBefore(int reg) {
  if (Port == nullptr) return std::nullopt;
  std::uint64_t value = 0;
  try {
    if (AskUntilAnswered(L"DoFirmware, flash-progress reading before the start failed - reading again", [&] {
          value = ReadRegister(reg, RegisterSize(reg));
          return true;
        })) {
      return value;
    }
  } catch (...) {
  }
  return std::nullopt;
}

int TModbusProtocolManager::WaitRegister(int fileType) const {
  return fileType == APP_COM_FIRMWARE ? modbusif::FlashProgressRegister(MotorType.load())
                                      : modbusif::FLASH_PROGRESS_REGISTER_RM4;
}

TModbusProtocolManager::TJobLook TModbusProtocolManager::LookForTheJob(int reg, std::optional<std::uint64_t> before) {
  Log(L"DoFirmware, WriteOrderedFirmwareBlocks ST_ETH_START_FLASHING no sound reply - asking the device");
  const std::uint32_t start = platform::GetTickCount();
  int withoutJob = 0;
  for (;;) {
    try {
      const std::uint64_t value = ReadRegister(reg, RegisterSize(reg));
      // The job count or the progress moved since the start; without the
      // reading of before, a job taken and not finished, or progress short
      // of its end.
      const std::uint32_t perMille = PerMille(value);
      const bool taken = before ? JobsTaken(value) != JobsTaken(*before) || perMille != PerMille(*before)
                                : ShowsJobUnderWay(value) || (perMille > 0 && perMille < 1000);
      if (taken) return TJobLook::Taken;
      if (++withoutJob >= kJobLookReadings) return TJobLook::NotTaken;
    } catch (...) {
    }
    // A device that says nothing may be flashing all the same.
    if (AbortFlag.load() || platform::GetTickCount() - start >= kResetWindowMs) {
      return withoutJob > 0 ? TJobLook::NotTaken : TJobLook::Silent;
    }
    platform::Sleep(kJobLookPauseMs);
  }
}

bool TModbusProtocolManager::RequestStop() {
  int gate = kGateOpen;
  return stopGate_.compare_exchange_strong(gate, kGateStopped) || gate == kGateStopped;
}

void TModbusProtocolManager::ClearStop() { stopGate_.store(kGateOpen); }

bool TModbusProtocolManager::EnterFlash() {
  int gate = stopGate_.load();
  while (gate != kGateStopped) {
    if (stopGate_.compare_exchange_weak(gate, kGateFlashing)) return true;
  }
  return false;
}

void TModbusProtocolManager::LeaveFlash() {
  int gate = kGateFlashing;
  stopGate_.compare_exchange_strong(gate, kGateOpen);
}

bool TModbusProtocolManager::DoFirmware(const FirmwareFileSpec& spec, int fieldbusTarget, bool rtu, bool alt, int fileType) {
  if (AbortFlag.load()) return false;
  if (spec.path.empty()) {
    UpdateResults.push_back(RESULT_PACKAGE_ERROR);
    return false;
  }
  const int slave = SlaveAddress.load();
  if (rtu && (slave < 1 || slave > 255)) return false;

  std::vector<int> fileTypes;
  if (fileType == ALL_FILE_TYPES) {
    // The list of the alternative motor type has no fifth, empty entry: a
    // pass of "no file type" could only fail and would hide the result of
    // the real ones.
    fileTypes = alt ? std::vector<int>{FPGA_IMAGE, MIN_MAX_FACTORY_SETTINGS, HTML_PAGES_FOR_INTERNAL_WEBSERVER, APP_COM_FIRMWARE}
                    : std::vector<int>{APP_COM_FIRMWARE, MIN_MAX_FACTORY_SETTINGS, MOTOR_FIRMWARE};
  } else {
    fileTypes = {fileType};
  }

  bool result = false;
  stopPasses_ = false;
  startSent_.store(false);
  // A flash an earlier update left to its device holds no stop of this one.
  LeaveFlash();
  for (int type : fileTypes) {
    // A device that refused, broke off its flashing or may still flash must
    // not be sent the next file: its announcement would cut the flashing.
    if (stopPasses_) {
      result = false;
      break;
    }
    // Nor does anything new go once the caller gave up.
    if (Stopped()) {
      UpdateResults.push_back(RESULT_ABORTED);
      result = false;
      break;
    }
    InitBlockOrder();
    const bool prepared = PrepareBlocks(spec, fieldbusTarget, type);
    bool pass = false;
    if (!prepared || AbortFlag.load()) {
      pass = false;
    } else if (Chunks.empty() || BlockInfos.empty()) {
      pass = true;
    } else {
      pass = WriteOrderedFirmwareBlocks(true, rtu, type);
    }
    ClearPackage();
    BlockOrder.clear();
    Chunks.clear();
    BlockInfos.clear();
    MissedChunks.clear();
    result = pass;
  }
  return result && !stopPasses_;
}

bool TModbusProtocolManager::WriteOrderedFirmwareBlocks(bool, bool, int fileType) {
  if (AbortFlag.load() || Chunks.empty() || BlockInfos.empty() || Port == nullptr || !Frame) {
    if (fileType == MOTOR_FIRMWARE && Port != nullptr) (void)WriteCommandCode(modbusif::DOWNLOAD_END_CODE);
    return false;
  }
  if (Stopped()) {
    UpdateResults.push_back(RESULT_ABORTED);
    return false;
  }
  MissedChunks.clear();
  std::uint32_t total = 0;
  for (const auto& [type, info] : BlockInfos) total += static_cast<std::uint32_t>(info.totalBytes);

  try {
    bool ok = false;
    std::optional<bool> early;
    {
      FileLockerRAII guard([this] { return LockDevice(); }, [] { return true; }, [this] { DrainPort(); });
      if (!guard.Locked()) {
        // Nothing goes to a device that did not take the lock, nor any later
        // file: it does not answer, stayed busy or refuses.
        UpdateResults.push_back(Halted() ? RESULT_ABORTED : RESULT_MOTOR_NOT_RESPONDING);
        stopPasses_ = true;
        early = false;
      } else {
        early = RunDownload(fileType, total, ok);
      }
    }
    if (early) return *early;
    // The device's flash is done (or was never started): the end code goes,
    // asked again when its echo fails. A device that restarts after its done
    // report may never echo it; its download is done all the same. Another
    // file's download writes no end code; one that flashed nothing gives the
    // lock back as failed.
    if (Port != nullptr) {
      if (fileType == MOTOR_FIRMWARE) {
        (void)WriteCommandCode(modbusif::DOWNLOAD_END_CODE);
      } else if (!ok) {
        (void)WriteCommandCode(modbusif::DOWNLOAD_FAILED_CODE);
      }
    }
    LeaveFlash();
    return ok;
  } catch (...) {
    UpdateResults.push_back(RESULT_MOTOR_NOT_RESPONDING);
    Progress(100);
    try {
      if (Port != nullptr) {
        Port->Open();
        // A device that may still be flashing is told nothing.
        if (!FlashMayRun()) (void)WriteCommandCode(modbusif::DOWNLOAD_FAILED_CODE);
      }
    } catch (...) {
    }
    throw;
  }
}

std::optional<bool> TModbusProtocolManager::RunDownload(int fileType, std::uint32_t total, bool& ok) {
  std::uint32_t sent = 0;
  Progress(0);
  const bool hasChunk =
      std::any_of(Chunks.begin(), Chunks.end(), [fileType](const auto& c) { return c.second->fileType == fileType; });
  if (!hasChunk) {
    UpdateResults.push_back(RESULT_NO_CHUNKS);
    ok = false;
    return std::nullopt;
  }
  const std::vector<int> flashList = {fileType};
  auto info = BlockInfos.find(fileType);
  const std::uint32_t size = info == BlockInfos.end() ? 0u : static_cast<std::uint32_t>(info->second.totalBytes);
  const int chunkCount = info == BlockInfos.end() ? 0 : info->second.chunkCount;
  // From the start of flashing on the device may be flashing: nothing that
  // would cut it (a failure code, another download) goes to it then.
  bool flashRequested = false;
  // Aborted, or stopped by a caller who gave up (which happens only before
  // the start of flashing), the device holds the lock of a download that
  // ends here; once the start has gone out it may be flashing, and nothing
  // is written into it.
  auto halted = [this, &flashRequested] {
    UpdateResults.push_back(RESULT_ABORTED);
    stopPasses_ = true;
    if (!flashRequested) (void)WriteCommandCode(modbusif::DOWNLOAD_FAILED_CODE);
    return false;
  };
  if (Halted()) return halted();

  Log(L"DoFirmware, WriteOrderedFirmwareBlocks Begin state machine");
  TDownloadState state = ST_ETH_INITIATE_FILE_TRANSFER;
  ok = false;
  // A code this download has appended already names the cause; a transfer
  // error that follows from it must not take its place as the last code.
  bool coded = false;
  // Asking for the file's status: what the last sound reply listed, the
  // rounds in a row that brought nothing new, and the rounds in all (each
  // round with news brings one chunk at least, so a file of n chunks needs
  // no more than n of them).
  std::set<std::uint16_t> listedBefore;
  int idleRounds = 0;
  int rounds = 0;
  const int roundLimit = chunkCount + kResendRounds;
  // The readings after the start of flashing are held against the reading
  // of before it.
  std::optional<std::uint64_t> before;
  std::optional<FlashWatch> watch;
  std::uint32_t rm4Entry = 0;
  const std::uint32_t flashWaitLimit = FlashWaitLimitMs.load();

  for (;;) {
    switch (state) {
      case ST_ETH_INITIATE_FILE_TRANSFER: {
        Log(L"DoFirmware, WriteOrderedFirmwareBlocks ST_ETH_INITIATE_FILE_TRANSFER");
        int status = FT_BAD_REPLY;
        // A reply that does not come, comes late or damaged, another slave's
        // or one behind noise is not the device's answer: the file is
        // announced again. Nothing of it has gone yet, and no flash runs, so
        // a second announcement only starts the same file afresh.
        if (!AskUntilAnswered(
                L"DoFirmware, WriteOrderedFirmwareBlocks ST_ETH_INITIATE_FILE_TRANSFER not the device's reply - announcing again",
                [this, &status, fileType, size] {
                  status = InitiateFileTransfer(fileType, size);
                  return initiateSound_ || LastException().has_value();
                })) {
          return halted();
        }
        ok = status == 0;
        if (!ok) {
          UpdateResults.push_back(RESULT_INITIATE_ERROR);
          coded = true;
        }
        if (LastException()) {
          // Refused outright: nothing of the file goes, nor any file after it.
          stopPasses_ = true;
          state = ST_ETH_DONE;
          break;
        }
        // A refusal by its status is noted, and the file goes out all the
        // same: the device may take it even so.
        state = ST_ETH_TRANSFER_DATA;
        break;
      }
      case ST_ETH_TRANSFER_DATA: {
        wchar_t line[128];
        std::swprintf(line, sizeof(line) / sizeof(line[0]), L"DoFirmware, WriteOrderedFirmwareBlocks ST_ETH_TRANSFER_DATA, #bytes=%u", total);
        MessageLog.Add(line);
        ok = TransferData(fileType, total, sent, false);
        if (!ok && !coded) {
          UpdateResults.push_back(RESULT_TRANSFER_ERROR);
          coded = true;
        }
        state = ST_ETH_GET_FILE_STATUS;
        break;
      }
      case ST_ETH_GET_FILE_STATUS: {
        Log(L"DoFirmware, WriteOrderedFirmwareBlocks ST_ETH_GET_FILE_STATUS");
        int status = FT_BAD_REPLY;
        // A status request changes nothing: one without a reply is asked
        // again here (a damaged reply and another slave's, through the
        // rounds below).
        if (!AskUntilAnswered(L"DoFirmware, WriteOrderedFirmwareBlocks ST_ETH_GET_FILE_STATUS no reply - asking again",
                              [this, &status] {
                                status = GetFileStatus();
                                return true;
                              })) {
          return halted();
        }
        if (LastException()) {
          UpdateResults.push_back(RESULT_TRANSFER_ERROR);
          coded = true;
          stopPasses_ = true;
          ok = false;
          state = ST_ETH_DONE;
          break;
        }
        ok = status == 0 && !statusDamaged_ && MissedChunks.empty();
        state = ok ? ST_ETH_START_FLASHING : ST_ETH_RETRANSFER_DATA;
        break;
      }
      case ST_ETH_RETRANSFER_DATA: {
        Log(L"DoFirmware, WriteOrderedFirmwareBlocks ST_ETH_RETRANSFER_DATA");
        const bool damaged = statusDamaged_;
        if (MissedChunks.empty() && !damaged) {
          // A bad status with nothing to resend: nothing is flashed. Unless an
          // earlier code names the cause (a refused announcement), the failure
          // gets a code of its own, so that it never reads as success.
          if (!coded) UpdateResults.push_back(RESULT_TRANSFER_ERROR);
          ok = false;
          state = ST_ETH_DONE;
          break;
        }
        // A damaged reply is asked again; its entries are resent all the
        // same. It brings no news: what the device still misses is known
        // from sound replies alone.
        bool news = false;
        if (!damaged) {
          std::set<std::uint16_t> listed;
          for (const auto& [number, wire] : MissedChunks) listed.insert(number);
          news = listedBefore.empty() ||
                 std::any_of(listedBefore.begin(), listedBefore.end(), [&listed](std::uint16_t n) { return listed.count(n) == 0; });
          listedBefore = std::move(listed);
        }
        idleRounds = news ? 0 : idleRounds + 1;
        if (idleRounds >= kResendRounds || rounds >= roundLimit) {
          if (!MissedChunks.empty()) {
            UpdateResults.push_back(RESULT_BLOCK_LOADING_ERROR);
            coded = true;
          } else if (!coded) {
            // 38 is the device's refusal; a device that gave no sound answer
            // did not respond.
            UpdateResults.push_back(damaged ? RESULT_MOTOR_NOT_RESPONDING : RESULT_TRANSFER_ERROR);
            coded = true;
          }
          ok = false;
          state = ST_ETH_DONE;
          break;
        }
        ++rounds;
        if (!MissedChunks.empty() && !Chunks.empty()) {
          TransferData(fileType, total, sent, true);
        } else {
          platform::Sleep(kAskAgainPauseMs);
        }
        // The device's next status names what is still missing.
        MissedChunks.clear();
        state = ST_ETH_GET_FILE_STATUS;
        break;
      }
      case ST_ETH_START_FLASHING: {
        Log(L"DoFirmware, WriteOrderedFirmwareBlocks ST_ETH_START_FLASHING");
        FlashItemCount.store(static_cast<int>(flashList.size()));
        Progress(0);
        const int reg = WaitRegister(fileType);
        before = FlashReadingBefore(reg);
        // From here on a caller's stop no longer cuts the download: the
        // device decides.
        if (!EnterFlash()) return halted();
        flashRequested = true;
        startSent_.store(true);
        bool started = true;
        bool refusedOutright = false;
        for (std::size_t i = 0; i < flashList.size() && started; ++i) {
          const auto position = static_cast<std::uint16_t>(i);
          if (StartFlashing(flashList[i], position) || AbortFlag.load()) continue;
          // Only an exception reply refuses at once. Whatever else became of
          // the reply, the device is asked whether it took the job before
          // anything is written into it.
          if (LastException()) {
            refusedOutright = true;
            started = false;
            continue;
          }
          switch (LookForTheJob(reg, before)) {
            case TJobLook::Taken:
              Log(L"DoFirmware, WriteOrderedFirmwareBlocks ST_ETH_START_FLASHING the device took the job");
              WaitFlashProgress(position);
              break;
            case TJobLook::NotTaken:
              started = false;
              break;
            case TJobLook::Silent:
              // It may be flashing: it is told nothing, and no further file goes.
              Log(L"DoFirmware, WriteOrderedFirmwareBlocks ST_ETH_START_FLASHING no answer after the start");
              UpdateResults.push_back(RESULT_MOTOR_NOT_RESPONDING);
              stopPasses_ = true;
              return false;
          }
        }
        if (AbortFlag.load()) break;
        if (!started) {
          // The device shows no job: it refused, and it is told so.
          UpdateResults.push_back(RESULT_FLASHING_ERROR);
          LeaveFlash();
          // Refused outright: no further file goes.
          if (refusedOutright) stopPasses_ = true;
          try {
            if (Port != nullptr) Port->Open();
          } catch (...) {
          }
          (void)WriteCommandCode(modbusif::DOWNLOAD_FAILED_CODE);
          return false;
        }
        ok = true;
        watch.emplace(before, fileType == APP_COM_FIRMWARE);
        state = ST_GET_UPDATE_STATUS;
        break;
      }
      case ST_GET_UPDATE_STATUS:
        Log(L"DoFirmware, WriteOrderedFirmwareBlocks ST_GET_UPDATE_STATUS");
        Progress(0);
        if (fileType == APP_COM_FIRMWARE) {
          state = ST_WAIT_NETX90;
        } else {
          Log(L"DoFirmware, WriteOrderedFirmwareBlocks ST_WAIT_NETX90_RM4");
          rm4Entry = platform::GetTickCount();
          state = ST_WAIT_NETX90_RM4;
        }
        break;
      case ST_WAIT_NETX90: {
        Log(L"%ls DoFirmware, WriteOrderedFirmwareBlocks ST_WAIT_NETX90");
        const std::uint32_t waitStart = platform::GetTickCount();
        FlashWatch& module = *watch;
        FlashWatch::TReading reading = FlashWatch::TReading::Flashing;
        const int reg = WaitRegister(fileType);
        for (;;) {
          // The ends of this wait without a done (its bound, 60 s of silence)
          // reach the caller as the module's time-out; nothing is written
          // into a module that may still be flashing.
          if (platform::GetTickCount() - waitStart >= flashWaitLimit) throw std::wstring(kNetx90Timeout);
          std::uint64_t value = 0;
          try {
            value = ReadRegister(reg, RegisterSize(reg));
          } catch (...) {
            // A reading that fails tells nothing: the module may be away, or
            // one reply was lost, late or damaged. It is read again.
            Log(L"DoFirmware, WriteOrderedFirmwareBlocks ST_WAIT_NETX90 caught exception - ignoring - assuming reset");
            module.Failed(platform::GetTickCount());
            if (module.AwayFor(platform::GetTickCount()) >= kResetWindowMs) throw std::wstring(kNetx90Timeout);
            platform::Sleep(kResetRetryPauseMs);
            if (AbortFlag.load()) break;
            continue;
          }
          reading = module.Read(value, platform::GetTickCount());
          Progress(std::min<std::int64_t>(PerMille(value) / 10, 100));
          if (AbortFlag.load() || reading == FlashWatch::TReading::Restarted) break;
          platform::Sleep(1);
        }
        if (AbortFlag.load()) break;
        if (!module.DoneSeen()) {
          Log(L"DoFirmware, WriteOrderedFirmwareBlocks ST_WAIT_NETX90 restarted before the end of flashing");
          return FlashBrokenOff(module.LastReading());
        }
        state = ST_ETH_DONE;
        break;
      }
      case ST_WAIT_NETX90_RM4: {
        FlashWatch& motor = *watch;
        std::uint64_t value = 0;
        bool read = true;
        if (Port != nullptr) {
          try {
            value = ReadRegister(modbusif::FLASH_PROGRESS_REGISTER_RM4, RegisterSize(modbusif::FLASH_PROGRESS_REGISTER_RM4));
          } catch (...) {
            read = false;
          }
        }
        const std::uint32_t now = platform::GetTickCount();
        // Counted from the entry into this state: the device gets that long to
        // show any progress at all.
        const std::uint32_t inState = now - rm4Entry;
        if (!read) {
          // One reply lost, late or damaged, or the motor away: read again,
          // never write into a motor that may still be flashing.
          Log(L"DoFirmware, WriteOrderedFirmwareBlocks ST_WAIT_NETX90_RM4 caught exception - reading again");
          motor.Failed(now);
          if (motor.AwayFor(now) >= kResetWindowMs || inState >= flashWaitLimit) {
            UpdateResults.push_back(RESULT_MOTOR_NOT_RESPONDING);
            stopPasses_ = true;
            return false;
          }
          platform::Sleep(kResetRetryPauseMs);
          break;
        }
        const FlashWatch::TReading reading = motor.Read(value, now);
        Progress(std::min<std::int64_t>(static_cast<std::int64_t>(PerMille(value)) / 10, 100));
        if (reading == FlashWatch::TReading::Restarted) {
          if (!motor.DoneSeen()) {
            Log(L"DoFirmware, WriteOrderedFirmwareBlocks ST_WAIT_NETX90_RM4 restarted before the end of flashing");
            return FlashBrokenOff(motor.LastReading());
          }
          ok = true;
          state = ST_ETH_DONE;
          break;
        }
        const bool done = reading == FlashWatch::TReading::Done;
        ok = done;
        // A fall to nothing may be a restart, which the next reading tells.
        if ((value & 0xFFF0u) == 0 && inState >= kRm4NoProgressLimitMs && !motor.FallPending()) AbortFlag.store(true);
        if (!done && !AbortFlag.load() && inState >= flashWaitLimit) {
          // Still flashing as far as anyone can tell: nothing is written into
          // it, and no further file goes.
          UpdateResults.push_back(RESULT_ABORTED);
          stopPasses_ = true;
          return false;
        }
        platform::Sleep(kRm4PollPauseMs);
        state = done ? ST_ETH_DONE : ST_WAIT_NETX90_RM4;
        break;
      }
      case ST_ETH_DONE:
        Log(L"DoFirmware, WriteOrderedFirmwareBlocks End state machine");
        return std::nullopt;
    }
    if (Halted()) return halted();
  }
}

}  // namespace ModbusNB
