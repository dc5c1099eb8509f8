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
// Before a file's status is asked again after a damaged reply.
constexpr std::uint32_t kStatusAgainPauseMs = 100;
constexpr std::uint32_t kRm4NoProgressLimitMs = 20000;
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

// What the readings of a flash wait tell about the device. A failed reading
// (none, late, damaged) tells nothing and is read again; the device counts
// as restarted when its progress falls back, or when it was away for a
// restart's spell and came back without more progress than it had shown.
class FlashWatch {
 public:
  void Failed(std::uint32_t now) {
    if (away_) return;
    away_ = true;
    awaySince_ = now;
  }
  std::uint32_t AwayFor(std::uint32_t now) const { return away_ ? now - awaySince_ : 0; }
  // One good reading; true when it shows a restart.
  bool Restarted(std::uint32_t perMille, std::uint32_t now) {
    const bool restarted = perMille < highest_ || (away_ && now - awaySince_ >= kRestartSpellMs && perMille <= highest_);
    away_ = false;
    highestBefore_ = highest_;
    highest_ = std::max(highest_, perMille);
    return restarted;
  }
  // The highest progress shown before the last reading: a restart ends the
  // flashing as done only from the done value on.
  bool DoneBeforeRestart() const { return highestBefore_ >= kFlashDonePerMille; }

 private:
  std::uint32_t highest_ = 0;
  std::uint32_t highestBefore_ = 0;
  bool away_ = false;
  std::uint32_t awaySince_ = 0;
};

}  // namespace

void TModbusProtocolManager::Progress(std::int64_t percent) { LastProgress.store(std::clamp<std::int64_t>(percent, 0, 100)); }

void TModbusProtocolManager::WriteCommandCode(std::uint32_t code) {
  const int reg = CommandRegisterNo();
  (void)WriteRegister(reg, RegisterSize(reg), code);
}

bool TModbusProtocolManager::LockDevice() {
  if (Port == nullptr) return false;
  const int command = CommandRegisterNo();
  if (!WriteRegister(command, RegisterSize(command), modbusif::DOWNLOAD_LOCK_CODE)) return false;
  const int status = modbusif::StatusRegister(MotorType.load());
  try {
    (void)ReadRegister(status, RegisterSize(status));
  } catch (...) {
    // The device took the lock; a download that ends here must not leave it
    // locked.
    try {
      WriteCommandCode(modbusif::DOWNLOAD_FAILED_CODE);
    } catch (...) {
    }
    return false;
  }
  return true;
}

bool TModbusProtocolManager::FlashBrokenOff() {
  UpdateResults.push_back(RESULT_FLASHING_ERROR);
  stopPasses_ = true;
  try {
    if (Port != nullptr) WriteCommandCode(modbusif::DOWNLOAD_FAILED_CODE);
  } catch (...) {
  }
  return false;
}

std::optional<std::uint32_t> TModbusProtocolManager::FlashJobsTaken() {
  if (Port == nullptr) return std::nullopt;
  try {
    return JobsTaken(ReadRegister(modbusif::FLASH_PROGRESS_REGISTER_RM4, RegisterSize(modbusif::FLASH_PROGRESS_REGISTER_RM4)));
  } catch (...) {
    return std::nullopt;
  }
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
  for (int type : fileTypes) {
    // A device that refused, broke off its flashing or may still flash must
    // not be sent the next file: its announcement would cut the flashing.
    if (stopPasses_) {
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
    if (fileType == MOTOR_FIRMWARE && Port != nullptr) WriteCommandCode(modbusif::DOWNLOAD_END_CODE);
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
        UpdateResults.push_back(RESULT_MOTOR_NOT_RESPONDING);
        early = false;
      } else {
        early = RunDownload(fileType, total, ok);
      }
    }
    if (early) return *early;
    if (fileType == MOTOR_FIRMWARE && Port != nullptr) WriteCommandCode(modbusif::DOWNLOAD_END_CODE);
    return ok;
  } catch (...) {
    UpdateResults.push_back(RESULT_MOTOR_NOT_RESPONDING);
    Progress(100);
    try {
      if (Port != nullptr) {
        Port->Open();
        WriteCommandCode(modbusif::DOWNLOAD_FAILED_CODE);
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
  // Stopped before the start of flashing, the device holds the lock of a
  // download that ends here; once the start has gone out it may be
  // flashing, and nothing is written into it.
  auto aborted = [this, &flashRequested] {
    UpdateResults.push_back(RESULT_ABORTED);
    if (!flashRequested) {
      try {
        if (Port != nullptr) WriteCommandCode(modbusif::DOWNLOAD_FAILED_CODE);
      } catch (...) {
      }
    }
    return false;
  };
  if (AbortFlag.load()) return aborted();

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
  // The motor's done test holds for the job just started: readings that
  // still show the job count of before the start are the last job's.
  std::optional<std::uint32_t> jobsBefore;
  bool jobSeen = false;
  FlashWatch watch;
  std::uint32_t rm4Entry = 0;
  const std::uint32_t flashWaitLimit = FlashWaitLimitMs.load();

  for (;;) {
    switch (state) {
      case ST_ETH_INITIATE_FILE_TRANSFER: {
        Log(L"DoFirmware, WriteOrderedFirmwareBlocks ST_ETH_INITIATE_FILE_TRANSFER");
        const int status = InitiateFileTransfer(fileType, size);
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
        const int status = GetFileStatus();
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
            UpdateResults.push_back(RESULT_TRANSFER_ERROR);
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
          platform::Sleep(kStatusAgainPauseMs);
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
        if (fileType != APP_COM_FIRMWARE) jobsBefore = FlashJobsTaken();
        flashRequested = true;
        bool started = true;
        for (std::size_t i = 0; i < flashList.size(); ++i) {
          if (!StartFlashing(flashList[i], static_cast<std::uint16_t>(i)) || AbortFlag.load()) {
            started = false;
            break;
          }
        }
        if (!started) {
          UpdateResults.push_back(RESULT_FLASHING_ERROR);
          // Refused outright: the device is told so, and no further file goes.
          if (LastException()) stopPasses_ = true;
          try {
            if (Port != nullptr) {
              Port->Open();
              WriteCommandCode(modbusif::DOWNLOAD_FAILED_CODE);
            }
          } catch (...) {
          }
          return false;
        }
        ok = true;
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
        FlashWatch module;
        bool restarted = false;
        const int reg = modbusif::FlashProgressRegister(MotorType.load());
        for (;;) {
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
          const std::uint32_t p = PerMille(value);
          restarted = module.Restarted(p, platform::GetTickCount());
          Progress(std::min<std::int64_t>(p / 10, 100));
          if (AbortFlag.load() || restarted) break;
          platform::Sleep(1);
        }
        if (AbortFlag.load()) break;
        if (!module.DoneBeforeRestart()) {
          Log(L"DoFirmware, WriteOrderedFirmwareBlocks ST_WAIT_NETX90 restarted before the end of flashing");
          return FlashBrokenOff();
        }
        state = ST_ETH_DONE;
        break;
      }
      case ST_WAIT_NETX90_RM4: {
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
          watch.Failed(now);
          if (watch.AwayFor(now) >= kResetWindowMs || inState >= flashWaitLimit) {
            UpdateResults.push_back(RESULT_MOTOR_NOT_RESPONDING);
            stopPasses_ = true;
            return false;
          }
          platform::Sleep(kResetRetryPauseMs);
          break;
        }
        const std::uint32_t finished = static_cast<std::uint32_t>((value >> 16) & 0xFFu);
        const std::uint32_t taken = JobsTaken(value);
        jobSeen = jobSeen || !jobsBefore || taken != *jobsBefore;
        // While nothing of the new job shows, a reading tells of no progress of
        // it: the last job's done is not this one's.
        const bool done = jobSeen && (value & 0xFFF0u) >= 0x3B61u && finished != 0 && finished == taken;
        const bool restarted = watch.Restarted(jobSeen ? PerMille(value) : 0u, now);
        Progress(std::min<std::int64_t>(static_cast<std::int64_t>(PerMille(value)) / 10, 100));
        if (restarted) {
          if (!watch.DoneBeforeRestart()) {
            Log(L"DoFirmware, WriteOrderedFirmwareBlocks ST_WAIT_NETX90_RM4 restarted before the end of flashing");
            return FlashBrokenOff();
          }
          ok = true;
          state = ST_ETH_DONE;
          break;
        }
        ok = done;
        if ((value & 0xFFF0u) == 0 && inState >= kRm4NoProgressLimitMs) AbortFlag.store(true);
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
    if (AbortFlag.load()) return aborted();
  }
}

}  // namespace ModbusNB
