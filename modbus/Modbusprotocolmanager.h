#pragma once
// The library's Modbus RTU master towards a running third-generation or
// netX90-based motor: register access, the package's chunk store, the
// file-transfer function codes and the download state machine over them.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "serial/Tutil_library.h"
#include "modbus/Common_defines.h"
#include "modbus/Divedazude.h"
#include "modbus/Errorcodes.h"
#include "modbus/S_firmware_info.h"

namespace ModbusNB {

// The manager's log: one line per event, in order, kept until the process
// ends. Lines may be added from any thread.
class TMessageLog {
 public:
  void Add(const std::wstring& line);
  std::size_t Count() const;
  std::vector<std::wstring> Lines() const;

 private:
  mutable std::mutex lock_;
  std::vector<std::wstring> lines_;
};
extern TMessageLog MessageLog;

// The package of a download: each 8-bit character of the caller's path
// widened to one wide character.
struct FirmwareFileSpec {
  std::wstring path;
};

struct FirmwareChunk {
  int fileType = 0;
  std::uint16_t blockType = 0;
  std::vector<std::uint8_t> bytes;  // 1 to 1024
};

struct FirmwareBlockInfo {
  std::uint16_t crc = 0xFFFF;  // CRC-16/MODBUS of the file in chunk order
  int firstChunk = 0;
  int totalBytes = 0;
  int chunkCount = 0;
};

// Transfer statuses made by the host (any other non-zero one is the device's).
constexpr int FT_CRC_ERROR = 0x20;
constexpr int FT_BAD_REPLY = 0x30;

enum TDownloadState : int {
  ST_ETH_INITIATE_FILE_TRANSFER = 102,
  ST_ETH_TRANSFER_DATA = 103,
  ST_ETH_GET_FILE_STATUS = 104,
  ST_ETH_RETRANSFER_DATA = 105,
  ST_ETH_START_FLASHING = 106,
  ST_ETH_DONE = 108,
  ST_GET_UPDATE_STATUS = 116,
  ST_WAIT_NETX90 = 117,
  ST_WAIT_NETX90_RM4 = 118,
};

// ---- Reply parsers: pure functions over the bytes of one reply ----

// A register value as it travels: the least significant 16-bit word first,
// each word most significant byte first (size 2, 4 or 8).
std::uint64_t RegisterValueFromWire(const std::uint8_t* data, int size);
void RegisterValueToWire(std::uint64_t value, int size, std::uint8_t* out);

enum class ReadReplyCheck { Ok, InvalidResponse, BadCrc };
// A function-3 reply of `quantity` 16-bit registers (2 x quantity + 5 bytes).
ReadReplyCheck CheckReadReply(const std::uint8_t* reply, std::size_t length, int slaveAddress, std::uint8_t quantity);
// The device's status of an initiate reply (15 bytes), or FT_BAD_REPLY.
int ParseInitiateReply(const std::uint8_t* reply, std::size_t length, int slaveAddress);
// An initiate reply is the device's own answer: its function code and slave
// address, and a CRC that holds unless its status says "taken" (a damaged
// acceptance takes nothing away; a damaged status may be none).
bool InitiateReplySound(const std::uint8_t* reply, std::size_t length, int slaveAddress);
// A start-of-flashing reply (7 bytes) that is the device's own, sound
// answer and says the job was taken.
bool StartReplyAccepts(const std::uint8_t* reply, std::size_t length, int slaveAddress);

struct FileStatusReply {
  bool usable = false;  // the right function code and slave address, and all its bytes there
  int status = 0;       // byte 4
  bool crcOk = false;
  std::vector<std::uint16_t> missed;  // at most what its byte count holds; none when the CRC is bad
};
// A file-status reply: 4 bytes, then N + 2 more (N = byte 3).
FileStatusReply ParseFileStatusReply(const std::uint8_t* reply, std::size_t length, int slaveAddress);
// A Modbus exception reply: five bytes, the function code with its high bit
// set, the exception code, and a CRC that holds.
bool IsExceptionReply(const std::uint8_t* reply, std::size_t length, int slaveAddress);

// The progress (per mille) from which a device has finished flashing, when
// its job counters say so too (the done test of the flash waits).
constexpr std::uint32_t kFlashDonePerMille = 951;

class TModbusProtocolManager {
 public:
  static constexpr int kFrameExtra = 1026;

  explicit TModbusProtocolManager(vault::TSerCom* port = nullptr);
  TModbusProtocolManager(const TModbusProtocolManager&) = delete;
  TModbusProtocolManager& operator=(const TModbusProtocolManager&) = delete;
  virtual ~TModbusProtocolManager();

  // ---- Port, motor and registers ----
  void Clear();
  void SetPort(vault::TSerCom* port) { Port = port; }
  void SetMotorType(int type) { MotorType.store(type); }
  std::uint64_t ReadRegister(int regNo, int size);
  bool WriteRegister(int regNo, int size, std::uint64_t value);
  const std::uint8_t* DoSerialReadRegisters(int regNo, int count, int regSize);
  int RegisterSize(int regNo) const;
  int BuildReadRequest(std::uint16_t address, std::uint8_t quantity);
  int BuildWriteRequest(std::uint16_t address, std::uint8_t quantity, std::uint64_t value);
  // Drops the input that waits (a late reply to an earlier request), then
  // writes the frame in one block.
  void SendRequest(const std::uint8_t* data, int length);
  void ReceiveResponse(std::uint8_t* buffer, int count, bool twoPhase);
  bool CheckResponseCrc(const std::uint8_t* data, int length);
  [[noreturn]] static void ThrowReceiveError();
  void DrainPort();
  static std::wstring ToWide(const std::string& text);

  // ---- Package and chunks ----
  void InitBlockOrder();
  bool PrepareBlocks(const FirmwareFileSpec& path, int moduleType, int fileType);
  bool CheckPath(const std::wstring& path) const;
  bool LoadPackage(const std::wstring& path);
  bool ParsePackage(const std::uint8_t* data, std::uint64_t size);
  std::optional<std::vector<PackageBlockBuffer>> SelectBlocks(int fileType, int moduleType);
  void StoreChunk(int fileType, std::uint16_t blockType, const std::uint8_t* bytes, int count);
  void ClearPackage();

  // ---- File transfer ----
  int InitiateFileTransfer(int fileType, std::uint32_t size);
  bool SendTransferData(std::uint16_t wireNo, const std::uint8_t* data, std::uint16_t n);
  bool TransferData(int fileType, std::uint32_t total, std::uint32_t& sent, bool missedOnly);
  int GetFileStatus();
  bool StartFlashing(int fileType, std::uint16_t position);
  int SendStartFlashing(std::uint32_t size, std::uint16_t position);
  void WaitFlashProgress(std::uint16_t position);

  // ---- Download ----
  // Blocks its caller for the whole update; fileType 255 means every file type of the motor.
  bool DoFirmware(const FirmwareFileSpec& spec, int fieldbusTarget, bool rtu, bool alt, int fileType);
  bool WriteOrderedFirmwareBlocks(bool lock, bool rtu, int fileType);
  // Stores a percentage, kept within 0 to 100.
  void Progress(std::int64_t percent);
  bool LockDevice();

  // ---- An update its caller gave up ----
  // Asks the update under way to stop before it sends anything new to the
  // device (a lock, an announcement, a chunk, a start of flashing); true
  // when it will. False while a flash it started may be under way: the
  // device decides then, and the update ends by the limits of its flash wait.
  bool RequestStop();
  // The next update starts without a stop asked for (the worker, as it
  // takes an update's start).
  void ClearStop();
  // The update under way has sent a start of flashing: the device may have
  // been flashing since, and the update must not be run again.
  bool StartOfFlashingSent() const { return startSent_.load(); }

  // The device's refusal of the last request: an exception reply.
  struct ExceptionReply {
    std::uint8_t function = 0;  // as the device sent it, high bit set
    std::uint8_t code = 0;
  };
  const std::optional<ExceptionReply>& LastException() const { return lastException_; }

  // The frame buffer: each request while it is built and sent, then the reply.
  const std::uint8_t* FrameBuffer() const { return Frame.get(); }
  std::size_t FrameBufferSize() const { return frameSize_; }
  const S_firmware_info* FirmwareInfoRecord() const { return FirmwareInfo.get(); }
  const std::uint16_t* CcittTableData() const { return CcittTable.get(); }

  // ---- State (the worker and the progress export use these) ----
  vault::TSerCom* Port = nullptr;  // not owned; null means detached
  std::atomic<bool> AbortFlag{false};  // set once a download gives up; never cleared
  std::atomic<int> PackageBooterType{0};
  std::atomic<int> HardwareVariant{0};
  std::atomic<int> MotorType{0};
  std::atomic<int> SlaveAddress{modbusif::DEFAULT_SLAVE_ADDRESS};
  std::atomic<int> FrameClearSize{262};
  std::atomic<int> FlashItemCount{0};
  std::atomic<std::int64_t> LastProgress{0};
  std::atomic<bool> Busy{false};
  // Bound of the waits for the end of flashing (clock ms), which the device
  // alone would otherwise decide.
  std::atomic<std::uint32_t> FlashWaitLimitMs{600000};
  // Chunks sent, counted over every download: a chunk is progress even
  // where the per cent does not move.
  std::atomic<std::uint32_t> ChunksSent{0};

  std::map<std::uint16_t, std::shared_ptr<FirmwareChunk>> Chunks;
  std::map<int, FirmwareBlockInfo> BlockInfos;
  std::map<std::uint16_t, std::uint16_t> MissedChunks;  // chunk number -> wire number
  std::map<int, std::vector<PackageBlockBuffer>> PackageBlocks;
  std::map<int, std::vector<int>> BlockOrder;

 private:
  // Zero-fills the first FrameClearSize bytes of the frame buffer.
  void ClearFrame();
  int CommandRegisterNo() const { return modbusif::CommandRegister(MotorType.load()); }
  // One pass of the state machine; a value means "return this", none the end exit.
  std::optional<bool> RunDownload(int fileType, std::uint32_t total, bool& ok);
  // What became of a code written to the command register.
  enum class TCommandEcho { Confirmed, Refused, Unconfirmed };
  // Writes the code until the device's own echo confirms it (a lost,
  // damaged or foreign echo is asked again, a few times); Refused only for
  // an exception reply to the first try, which nothing before it may have
  // changed. Never raises.
  TCommandEcho WriteCommandCode(std::uint32_t code);
  // The lock code until the device takes it: while it says it is busy, asked
  // again after a pause, within a bound.
  TCommandEcho WriteLockCode();
  // Runs an exchange that changes nothing in the device (a read, an
  // announcement nothing was sent behind, a status request) until it gives
  // the device's own answer: one that raises (no reply, a late, short or
  // damaged one) or returns false (not the device's) is asked again, a few
  // times in all; after the last, the exchange's failure is raised. False
  // when the download was halted before it could ask again.
  template <typename Exchange>
  bool AskUntilAnswered(const wchar_t* againLine, Exchange exchange);
  // Ends a download whose device broke off flashing: the code, the failure
  // code unless the last reading still shows a job under way, and no
  // further file of the update.
  bool FlashBrokenOff(std::uint64_t lastReading);
  // The flash-progress register `reg` before a start of flashing, when it
  // can be read.
  std::optional<std::uint64_t> FlashReadingBefore(int reg);
  // After a start of flashing whose reply did not say "taken": the device
  // shows whether it took the job.
  enum class TJobLook { Taken, NotTaken, Silent };
  TJobLook LookForTheJob(int reg, std::optional<std::uint64_t> before);
  // The flash-progress register whose readings follow the start of flashing of fileType.
  int WaitRegister(int fileType) const;
  // The stop gate: open, stopped (the caller gave up), or held by a flash
  // that may be under way, which no stop cuts.
  enum : int { kGateOpen = 0, kGateStopped = 1, kGateFlashing = 2 };
  bool Stopped() const { return stopGate_.load() == kGateStopped; }
  // Aborted or stopped: the steps before the start of flashing end.
  bool Halted() const { return AbortFlag.load() || Stopped(); }
  // False when a stop came first: then no start of flashing goes.
  bool EnterFlash();
  void LeaveFlash();
  bool FlashMayRun() const { return stopGate_.load() == kGateFlashing; }

  std::size_t frameSize_ = 0;
  std::unique_ptr<std::uint8_t[]> Frame;
  std::unique_ptr<std::uint16_t[]> CcittTable;
  std::unique_ptr<S_firmware_info> FirmwareInfo;
  int chunkCounter_ = 0;
  bool chunkOverflow_ = false;
  std::optional<ExceptionReply> lastException_;
  // The last file-status reply came with a CRC that does not hold.
  bool statusDamaged_ = false;
  // The files of the update after this one must not go: the device refused,
  // or broke off or may still be in its flashing.
  bool stopPasses_ = false;
  // The last announcement's reply was the device's own answer.
  bool initiateSound_ = false;
  std::atomic<int> stopGate_{kGateOpen};
  std::atomic<bool> startSent_{false};
};

}  // namespace ModbusNB
