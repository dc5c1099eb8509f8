// The download: one state machine per file over the file-transfer exchanges,
// with the motor locked for its duration.
#include <algorithm>
#include <functional>

#include "modbus/Modbusprotocolmanager.h"
#include "platform/Clock.h"

namespace ModbusNB {

namespace {

constexpr std::uint32_t kRm4PollPauseMs = 100;
constexpr std::uint32_t kRm4NoProgressLimitMs = 20000;
constexpr std::uint32_t kResetWindowMs = 60000;
constexpr std::uint32_t kResetRetryPauseMs = 1000;
// Rounds of resending missed chunks before the file counts as not loadable.
constexpr int kResendRounds = 3;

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
  (void)ReadRegister(status, RegisterSize(status));
  return true;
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
  for (int type : fileTypes) {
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
  return result;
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
  if (AbortFlag.load()) {
    UpdateResults.push_back(RESULT_ABORTED);
    return false;
  }

  Log(L"DoFirmware, WriteOrderedFirmwareBlocks Begin state machine");
  TDownloadState state = ST_ETH_INITIATE_FILE_TRANSFER;
  ok = false;
  int resendRounds = 0;
  // A code this download has appended already names the cause; a transfer
  // error that follows from it must not take its place as the last code.
  bool coded = false;
  std::uint32_t rm4Entry = 0;
  const std::uint32_t flashWaitLimit = FlashWaitLimitMs.load();

  for (;;) {
    switch (state) {
      case ST_ETH_INITIATE_FILE_TRANSFER: {
        Log(L"DoFirmware, WriteOrderedFirmwareBlocks ST_ETH_INITIATE_FILE_TRANSFER");
        const int status = InitiateFileTransfer(fileType, size);
        ok = status == 0;
        // A refusal is noted, and the file goes out all the same: the device
        // may take it even so.
        if (!ok) {
          UpdateResults.push_back(RESULT_INITIATE_ERROR);
          coded = true;
        }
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
        ok = status == 0 && MissedChunks.empty();
        state = ok ? ST_ETH_START_FLASHING : ST_ETH_RETRANSFER_DATA;
        break;
      }
      case ST_ETH_RETRANSFER_DATA:
        Log(L"DoFirmware, WriteOrderedFirmwareBlocks ST_ETH_RETRANSFER_DATA");
        if (!MissedChunks.empty() && !Chunks.empty()) {
          if (resendRounds >= kResendRounds) {
            UpdateResults.push_back(RESULT_BLOCK_LOADING_ERROR);
            coded = true;
            ok = false;
            state = ST_ETH_DONE;
            break;
          }
          ++resendRounds;
          TransferData(fileType, total, sent, true);
          // The device's next status names what is still missing.
          MissedChunks.clear();
          state = ST_ETH_GET_FILE_STATUS;
        } else {
          // A bad status with nothing to resend: nothing is flashed. Unless an
          // earlier code names the cause (a refused announcement), the failure
          // gets a code of its own, so that it never reads as success.
          if (!coded) UpdateResults.push_back(RESULT_TRANSFER_ERROR);
          ok = false;
          state = ST_ETH_DONE;
        }
        break;
      case ST_ETH_START_FLASHING: {
        Log(L"DoFirmware, WriteOrderedFirmwareBlocks ST_ETH_START_FLASHING");
        FlashItemCount.store(static_cast<int>(flashList.size()));
        Progress(0);
        bool started = true;
        for (std::size_t i = 0; i < flashList.size(); ++i) {
          if (!StartFlashing(flashList[i], static_cast<std::uint16_t>(i)) || AbortFlag.load()) {
            started = false;
            break;
          }
        }
        if (!started) {
          UpdateResults.push_back(RESULT_FLASHING_ERROR);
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
        std::uint32_t highest = 0;
        bool windowOpen = false;
        std::uint32_t windowStart = 0;
        const int reg = modbusif::FlashProgressRegister(MotorType.load());
        for (;;) {
          if (platform::GetTickCount() - waitStart >= flashWaitLimit) throw std::wstring(kNetx90Timeout);
          std::uint64_t value = 0;
          try {
            value = ReadRegister(reg, RegisterSize(reg));
          } catch (...) {
            Log(L"DoFirmware, WriteOrderedFirmwareBlocks ST_WAIT_NETX90 caught exception - ignoring - assuming reset");
            if (!windowOpen) {
              windowOpen = true;
              windowStart = platform::GetTickCount();
            } else if (platform::GetTickCount() - windowStart >= kResetWindowMs) {
              throw std::wstring(kNetx90Timeout);
            }
            platform::Sleep(kResetRetryPauseMs);
            continue;
          }
          const std::uint32_t p = static_cast<std::uint32_t>((value >> 4) & 0xFFFu);
          // Done when the module was away and is back, or its progress fell
          // back (it restarted).
          const bool done = windowOpen || p < highest;
          highest = std::max(highest, p);
          Progress(std::min<std::int64_t>(p / 10, 100));
          if (AbortFlag.load() || done) break;
          platform::Sleep(1);
        }
        if (!AbortFlag.load()) state = ST_ETH_DONE;
        break;
      }
      case ST_WAIT_NETX90_RM4: {
        const std::uint64_t value = Port != nullptr ? ReadRegister(modbusif::FLASH_PROGRESS_REGISTER_RM4,
                                                                   RegisterSize(modbusif::FLASH_PROGRESS_REGISTER_RM4))
                                                    : 0;
        const std::uint32_t finished = static_cast<std::uint32_t>((value >> 16) & 0xFFu);
        const std::uint32_t taken = static_cast<std::uint32_t>((value >> 24) & 0xFFu);
        const bool done = (value & 0xFFF0u) >= 0x3B61u && finished != 0 && finished == taken;
        ok = done;
        Progress(std::min<std::int64_t>(static_cast<std::int64_t>((value >> 4) & 0xFFFu) / 10, 100));
        // Counted from the entry into this state: the device gets that long to
        // show any progress at all.
        const std::uint32_t inState = platform::GetTickCount() - rm4Entry;
        if ((value & 0xFFF0u) == 0 && inState >= kRm4NoProgressLimitMs) AbortFlag.store(true);
        if (!done && inState >= flashWaitLimit) throw std::wstring(kNetx90Timeout);
        platform::Sleep(kRm4PollPauseMs);
        state = done ? ST_ETH_DONE : ST_WAIT_NETX90_RM4;
        break;
      }
      case ST_ETH_DONE:
        Log(L"DoFirmware, WriteOrderedFirmwareBlocks End state machine");
        return std::nullopt;
    }
    if (AbortFlag.load()) {
      UpdateResults.push_back(RESULT_ABORTED);
      return false;
    }
  }
}

}  // namespace ModbusNB
