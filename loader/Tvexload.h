#pragma once
// The loader thread that updates one classic motor over one serial port.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "loader/Blocklist.h"
#include "loader/shared/Motorconstants.h"
#include "loader/shared/Packagefile.h"
#include "platform/StringList.h"
#include "platform/Thread.h"
#include "serial/Tutil.h"

constexpr unsigned MSG_LOADER_STATUS = 0x401;
constexpr unsigned MSG_LOADER_INFO = 0x402;

// Called on the loader thread as (owner handle, message, code, value).
using LoaderStatusSink = std::function<void(int, unsigned, int, std::intptr_t)>;

enum LoaderStatusCode : int {
  LS_RESETTING = 1,
  LS_CONNECTING = 2,
  LS_ERASE_BLOCK = 5,
  LS_TRANSFER = 6,
  LS_BLOCK_WRITTEN = 7,
  LS_DONE = 8,
  LS_FAILED = 9,
  LS_ABORT = 10,
  LS_EPP_PROGRESS = 11,
  LS_ERASE_PROGRESS = 12,
  LS_TEST_CONNECTION = 13,
  LS_NETX_FLASH_PROGRESS = 14,
  LS_FPGA_BEGIN = 100,
  LS_FPGA_PROGRESS = 101,
  LS_FPGA_ERROR = 102,
  LS_FPGA_CHECKSUM = 103,
  LS_MISSING_FPGA_BLOCKS = 104,
};

enum LoaderState : int {
  ST_START = 0,
  ST_ERASE = 1,
  ST_PROGRAM_DATA = 2,
  ST_START_APPLICATION = 3,
  ST_DONE = 4,
  ST_PROGRAM_EPPDATA = 5,
  ST_TEST_CONNECTION = 6,
  NETX_Erase = 7,
  NETX_Knock = 8,
  NETX_FILL1 = 9,
  NETX_LOADFMW = 10,
  NETX_LOADBTL = 11,
  NETX_FILL2 = 12,
  NETX_CALLBTL = 13,
  NETX_RESETNETX = 14,
  NETX_FINAL = 15,
  ST_TX_FMW_KD34 = 16,
  ST_TX_FPGA_KD34 = 17,
  ST_START_ARM = 18,
  ST_WAIT_PRG_FPGA_KD34 = 19,
  ST_WAIT_ARM = 20,
  ST_MODULE_PREPARE = 21,
  ST_MODULE_WAIT = 22,
  ST_MODULE_TRANSFER = 23,
  ST_MISSING_BLOCKS = 107,
};

constexpr int MAXRETRY = 10;

// Catch state that outlives one call and one loader (only the loader thread
// touches it, one loader thread at a time).
extern std::atomic<std::uint8_t> CatchPhase;
extern std::atomic<std::uint8_t> CatchFailureCount;

// Program-wide time stamps (tick counts): the ARM image has been sent, the
// module road has prepared the motor. Each is written by the state before the
// waiting state that reads it.
extern std::atomic<std::uint32_t> ArmStamp;
extern std::atomic<std::uint32_t> ModuleStamp;

// Idle states and waits of the state table look at the clock this often.
constexpr std::uint32_t STATE_POLL_MS = 10;
constexpr std::uint32_t ARM_WAIT_MS = 5000;
constexpr std::uint32_t MODULE_WAIT_MS = 1000;

class TVexLoad : public platform::TThread {
 public:
  TVexLoad(int ownerHandle, TSerCom* port, LoaderStatusSink sink);
  ~TVexLoad() override;

  // Package file.
  void LoadPackage(const std::string& path);
  const std::uint8_t* GetBlock(int index) const;
  int BlockCount() const { return static_cast<int>(blocks.size()); }
  // The last LoadPackage read at least one TYPE_INFO record. False after a
  // file that does not start with the sync word (which loads silently with no
  // blocks); the update road's planned "File load error" refusal of such
  // files and of packages without an info record checks this.
  bool HasInfoBlock() const { return infoBlockLoaded; }

  // Accessors of the front end.
  int GetSerialNumber() const { return serialNumber.load(); }
  int GetErrorCode() const { return errorCode.load(); }
  std::uint32_t GetVersionByte() const { return firmwareId; }
  void SetArmBaudIndex(unsigned index);
  int GetArmBaudIndex() const { return armBaudIndex; }
  bool IsRunning() const { return state_running.load(); }
  void SetCatchMode() { CatchMode.store(true); }
  std::vector<std::string> LoaderLogLines() const { return loaderLog.Lines(); }

  // Package state, read by tests and by the roads.
  int GetBootloaderType() const { return bootloaderType; }
  int GetHardwareType() const { return hardwareType; }
  std::uint32_t GetFirmwareId() const { return firmwareId; }
  const std::string& GetVersionText() const { return versionText; }
  // The roads that assemble an image make this buffer themselves, sized to
  // their payloads; loading a package leaves it empty.
  std::size_t ImageBufferSize() const { return imageBuffer.size(); }
  int GetState() const { return state.load(); }
  int GetRetry() const { return retry; }
  int GetMotorAddress() const { return motorAddress; }
  // The port the loader talks through (not owned).
  TSerCom* SerialPort() const { return serialPort; }
  void SetMotorAddress(int address) { motorAddress = address; }

  // Compatibility checks: the motor type from the motor's defaults record
  // (666 when it cannot be read); sets booterVersion and HasDefaultsRecord.
  int ReadMotorType();
  bool GetHasDefaultsRecord() const { return HasDefaultsRecord; }
  bool GetApplyHeaderFix() const { return ApplyHeaderFix; }
  int GetBooterVersion() const { return booterVersion; }

  // Bootloader catch.
  void SetBootloaderType(int type);
  bool CatchBooter();

  // Motor register telegrams.
  void SendCommandByte(std::uint8_t command);
  void SendByteWithComplement(std::uint8_t b);
  void SendEndSync();
  int ExpectByte(int expected);
  int ReadByteWithComplement();
  void WaitAck();
  void GetEndSync();
  std::int32_t ReadRegister(std::uint8_t address, int reg, bool isLong);
  void WriteRegister(std::uint8_t address, int reg, bool isLong, std::int32_t value);
  int SendModuleCommand(std::uint32_t word1, std::uint32_t word2);
  int SendNetxControl(std::uint32_t word);

  // Bootloader frames.
  void SendFrame(int command, const std::uint8_t* data, int length);
  void SendRawFrame(std::uint8_t first, const std::uint8_t* data, int length);
  int ReadReply(int command, int timeoutMs, std::uint8_t* out);
  int ReadRawReply(std::uint8_t first, int timeoutMs, std::uint8_t* out);
  void ReadBlock(std::uint32_t address, std::uint8_t* buffer, int length);
  void SetUpdateBaud(int index);
  int ReadBooterVersionWord();
  int ReadBooterVersion();
  int ReadBooterHardware();
  int GetBootloaderInfo(std::uint8_t* infoBuffer);

  // YMODEM-1K transfer of an image to a bootloader that has been told to
  // receive one: the size on success, -1 on any failure inside the transfer
  // (errorCode then tells a wrong answer, -105, from a missing one, -106).
  // A failure to open the port is thrown.
  std::int64_t YmodemSend(const std::uint8_t* image, const std::string& fileName, std::uint32_t size);

  // Checksum steps of the netX and YMODEM roads.
  static std::uint32_t Crc16CcittStep(std::uint32_t crc, std::uint8_t b);
  static std::uint16_t YmodemCrcStep(std::uint16_t crc, std::uint8_t b);

  // netX ROM console road (booter type 6).
  int NetxErase();
  void NetxEraseProgress();
  void NetxKnock();
  void NetxFill(std::uint32_t address, std::uint32_t value);
  void NetxLoad(std::uint32_t address, bool bootImage);
  // True only when the second stage has ended with its "* OK *" line.
  bool NetxCall(std::uint32_t address, std::uint32_t parameter);
  std::uint32_t NetxDump(std::uint32_t address);
  std::uint32_t AssembleImage(int blockType);
  static std::uint8_t HexDigitValue(char c);
  const std::vector<std::uint8_t>& AssembledImage() const { return assembledImage; }
  std::uint32_t GetImageLength() const { return imageLength; }
  std::uint16_t GetImageCrc() const { return imageCrc; }
  int GetDataBlocksSent() const { return dataBlocksSent; }

  // Module firmware road (booter type 8).
  void SendModuleFrame(const std::uint8_t* data, std::size_t length, int kind);
  bool ReadModuleStatus();
  std::int32_t FinishModule();

 protected:
  void Execute() override;
  void Status(int code, std::intptr_t value);
  void Log(const std::string& line) { loaderLog.Add(line); }
  // MSG_LOADER_INFO: the bootloader's version word and the package's version text.
  void LoaderInfo(int versionWord);
  // Runs the work of the current state and names the next one.
  void RunState();
  // The port every exchange goes through; TSerErr(1) when the loader has none.
  TSerCom& Port();
  // Reads one reply frame whose first byte must be `first` (errorNumber names
  // it in the error text) and gives its data count in count.
  int ReadFrame(std::uint8_t first, int errorNumber, int timeoutMs, std::uint8_t* out, int& count);
  // Empties the receive ring and the driver's input queue (one attempt's late
  // replies must not be read by the next); any failure is a TSerErr.
  void DiscardInput();
  // ReadReply's one wait: the reply begins within 200 ms and comes whole
  // within the port's time-outs, else TSerErr.
  int ReadReplyOnce(int command, int timeoutMs, std::uint8_t* out);
  // ReadReply of a caught flash-road bootloader: a reply that begins late is
  // still awaited (TSerErr only once its window has closed). A whole reply of
  // another kind is dropped only when it is owed by an earlier exchange or is
  // a copy of the reply just read; any other fails the exchange (TSerErr).
  int AwaitReply(int command, int timeoutMs, std::uint8_t* out);
  enum class ReplyWait { Taken, WindowClosed };
  // One wait of AwaitReply: the reply of `first` must begin within windowMs;
  // value is its first data byte once taken.
  ReplyWait WaitReply(std::uint8_t first, int timeoutMs, std::uint8_t* out, std::uint32_t windowMs, int& value);
  // A whole reply of another kind than the one awaited: dropped (with what
  // follows it) when it is known to be stale, else the exchange fails.
  void DropStaleOrFail(const std::vector<std::uint8_t>& frame, std::uint8_t awaited);
  // Drops the rest of a reply owed by an exchange that broke off; false when none is owed.
  bool DropOwed(std::uint8_t first);
  void SkipBytes(std::uint32_t n);
  // The reply is this exchange's: the line is in step again.
  void TakeReply(const std::vector<std::uint8_t>& frame);
  // The reply just read can come again as a copy only when nothing sent
  // since could have been heard as a request answered by such a reply.
  bool CouldBeProvoked(std::uint8_t first) const;
  // Input from the bootloader waits (and is counted as heard).
  bool InputWaiting();
  // Bytes that went to a caught bootloader since the reply just read.
  void NoteSent(const std::uint8_t* data, std::size_t length);
  // One block or EPP write: header, acknowledge, payload (sent by
  // sendPayload), both statuses. A block counts as written only by the
  // statuses of its own write. flashAddress names a program data block,
  // which is never written twice without its area's erase between.
  void WriteExchange(int command, const std::uint8_t* header, int headerLength, std::uint32_t payloadBytes,
                     std::optional<std::uint32_t> flashAddress, const std::function<void()>& sendPayload);
  // The header of a write and its acknowledge. An acknowledge that came
  // after its wait gets no data: TSerErr, and the filler goes instead.
  void OpenWrite(int command, const std::uint8_t* header, int headerLength, std::uint32_t payloadBytes);
  // The first status of a write: the bootloader has taken the whole payload.
  int ReadPayloadStatus();
  // Sends a block write's raw bytes to the bootloader.
  void SendPayload(const std::uint8_t* data, std::uint32_t length);
  // After an exchange of a caught bootloader broke off: filler for a payload
  // it may still wait for, then a greeting, whose answer shows it back at its
  // frames; what comes before that answer is dropped. False when nothing at
  // all came from the bootloader since the failed request went out: the
  // motor is gone.
  bool BringBackToFrames();
  // Before a request goes out: whole replies that wait already are dropped
  // when stale, else the exchange fails before it begins; other bytes go.
  void DropWaitingReplies(std::uint8_t request);
  // Waits for the greeting's answer, dropping whatever comes before it.
  bool AwaitGreeting();
  // After an exchange of the caught bootloader failed (TSerErr): brings it
  // back to its frames, and ends the run when it is gone or when a program
  // data block it may have stored would have to be written again.
  void RecoverCaughtBootloader();
  // The link to the caught bootloader runs at another rate than its booter
  // type's catch rate (the catch raised it).
  bool AwayFromCatchRate() const;
  // At the end of a run that failed: the bootloader back to its catch rate
  // with its own baud command, unless it is gone or the run was stopped.
  // A failure is logged and changes nothing else.
  void ReturnToCatchRate();
  // A byte read where a reply should begin is the catch's answer, come late:
  // dropped (true).
  bool DropCatchAnswer(std::uint8_t b, std::uint8_t awaited);
  // Drops what comes until the line has been quiet for quietMs (at most
  // limitMs in all): answers to requests given up on are still on their way,
  // and none of them may be read as the answer to the next request.
  void SettleInput(std::uint32_t quietMs, std::uint32_t limitMs);
  // A 32-bit register read with up to `tries` tries: what waits is dropped
  // before each request, and after a try that failed the line is let fall
  // quiet first. The last try's failure is thrown on.
  std::int32_t ReadRegisterTried(std::uint8_t address, int reg, int tries);

  // Work of the update roads that are built elsewhere; each is one call from
  // the state table. Virtual so that tests can stand in for a road.
  virtual void RunCompatibilityChecks();
  virtual void TestConnection();
  virtual void EraseBlocks();
  virtual void WriteDataBlocks();
  virtual void WriteEppDataBlocks();
  virtual void StartApplication();

  // Block writes of the flash road, one per write variant. The header fix of
  // WriteBlock16 changes the block's payload in place.
  void WriteBlock24(std::uint32_t address, const std::uint8_t* data, int length);
  void WriteBlockChecked(std::uint32_t address, const std::uint8_t* data, int length);
  void WriteBlock16(std::uint32_t address, std::uint8_t* data, int length);
  void WriteEppBlock(std::uint32_t address, const std::uint8_t* data, int length);
  // The two BL_DONE statuses that end every write.
  void ReadWriteStatus();
  // Longest payload one write can carry (the port's staging area, the 16-bit
  // length field); a block outside 2..that, or too short for the header fix,
  // is refused with TErr before anything of it is sent.
  std::uint32_t MaxWriteLength(bool lengthFieldMinus2) const;
  void CheckWritable(std::uint32_t address, std::uint32_t length, bool lengthFieldMinus2, bool headerFix) const;
  bool HeaderFixDue(std::uint32_t address) const;
  // Before anything is erased: refuses a package whose program data is all
  // of the kind the motor does not take (errorCode -17) and one whose blocks
  // the writes would refuse.
  void RefuseUnwritablePackage();
  virtual void RunNetxState(int netxState);
  // netX console exchanges. A line's echo is the console's word for what it
  // took, so it is compared whole; what the console says before a line goes
  // out is taken first and looked at for writes the road did not ask.
  std::string NetxExchange(const std::string& line, int linesAfterEcho);
  void NetxTakeWaiting(const std::uint32_t* fillAddress);
  void NetxCheckWrites(const std::string& text, const std::uint32_t* fillAddress);
  void NetxFillWrite(std::uint32_t address, std::uint32_t value, bool wakeOnSilence);
  virtual int send_ARMimage(int blockType, int baudIndex);
  virtual int send_fpgaimage(int blockType);
  virtual int MonitorMax10(int blockType);
  virtual int PrepareModule();
  virtual int TransferModule();

  // The ARM and FPGA road: an image is the payloads of every block of one type,
  // in list order, assembled in a buffer of exactly their size.
  enum class Collect { Ok, Terminated, TooLarge };
  // Fills image; fpgaCrc, when given, runs CRC-16/MODBUS over every byte.
  Collect CollectImage(int blockType, std::vector<std::uint8_t>& image, std::uint16_t* fpgaCrc);
  // Frees every block of the type from the list.
  void RemoveBlocks(int blockType);

  // Raises the serial failure of the state table; final also ends the run.
  [[noreturn]] void SerialFailure(bool final);

  // Steps of the state table that choose between several next states.
  void TransmitArmFirmware();   // ST_TX_FMW_KD34
  void TransmitFpgaFirmware();  // ST_TX_FPGA_KD34
  void WaitFpgaProgramming();   // ST_WAIT_PRG_FPGA_KD34
  void LogState(const char* name) { Log(std::string("state = ") + name + " "); }

  // Parts of the bootloader catch.
  enum class CatchNext { Confirm, NextPass };
  void QueueMotorCommand(std::uint8_t command);
  void EnterStep();
  CatchNext CatchStep();
  void CountPassFailure();
  int ReadAnswer();
  bool TryHello();
  void Confirm();

  int ownerHandle;
  PackageBlockList blocks;
  TSerCom* serialPort;
  std::atomic<int> state{ST_START};
  bool ApplyHeaderFix = false;
  bool HeaderFixDone = false;
  std::atomic<bool> CatchMode{false};
  std::atomic<bool> state_running{false};
  bool HasDefaultsRecord = false;
  std::vector<std::uint8_t> info;
  int dataBlocksSent = 0;
  int eppBlocksSent = 0;
  int dataBlockCount = 0;
  int eppDataBlockCount = 0;
  int netxFmwBlockCount = 0;
  int netxBootBlockCount = 0;
  int max10BlockCount = 0;
  int cyclone10BlockCount = 0;
  int latticeBlockCount = 0;
  int armCortexBlockCount = 0;
  int armLatticeBlockCount = 0;
  int rm4BlockCount = 0;
  int catchBaud = 0;
  int knockByte = 0;
  int answerByte = 0;
  int bootloaderType = 0;
  int hardwareType = 0;
  std::uint32_t firmwareId = 0;
  int enterCommand = 0;
  int retry = 0;
  int booterVersion = 0;
  std::string versionText;
  std::vector<std::uint8_t> imageBuffer;
  bool infoBlockLoaded = false;  // see HasInfoBlock
  std::uint8_t defaultsRecordBuffer[80] = {};
  std::uint32_t imageLength = 0;
  std::uint16_t imageCrc = 0;
  // The netX image of the last AssembleImage, exactly as long as its payloads.
  std::vector<std::uint8_t> assembledImage;
  std::uint32_t netxFirmwareLength = 0;  // remembered by NETX_LOADFMW for NETX_FILL2
  bool netxCallSucceeded = false;        // NETX_CALLBTL's result, judged after the reset
  std::map<std::uint32_t, std::uint32_t> netxWritten;  // words the console has taken from the road this attempt
  bool netxImageAnswerDue = false;       // an image went out; a late refusal of it may still come
  int armBaudIndex = 3;
  platform::TStringList loaderLog;
  std::atomic<int> serialNumber{0};
  std::atomic<int> errorCode{0};
  std::uint8_t legacyRecordBuffer[120] = {};
  int motorAddress = 255;
  std::uint16_t fpgaChecksumPackage = 0;
  std::uint16_t fpgaChecksumBooter = 0;
  int fpgaBlockType = 0;  // chosen in ST_TX_FPGA_KD34, watched in ST_WAIT_PRG_FPGA_KD34
  // The bootloader of a flash road (booter types 0 to 5) has been caught:
  // ReadReply awaits its late replies (AwaitReply). Off while the catch
  // looks for a bootloader, whose missing answers are the catch's rhythm.
  bool lateRepliesAwaited = false;
  // What ties each reply of a caught bootloader to its exchange.
  struct ReplyKind {
    std::uint8_t first = 0;
    std::uint32_t tail = 0;  // raw bytes behind the frame
  };
  std::vector<ReplyKind> dueReplies;   // the current exchange's, in order
  std::vector<ReplyKind> owedReplies;  // of exchanges that broke off: they may still come
  std::vector<std::uint8_t> lastReply;      // the reply just read, whole
  std::vector<std::uint8_t> sentSinceReply;  // what went to the bootloader since
  std::uint32_t fillerDue = 0;  // payload bytes a broken-off write may still be waited for
  // The data of a program block went out and its write has not ended with
  // both statuses: the bootloader may have stored the block, as sent or in
  // another form (completed by filler after bytes were lost on the line).
  std::optional<std::uint32_t> blockDataOut;
  bool bootloaderGone = false;  // nothing came back from it, not even to the filler or the greeting
  int statusWhileBringingBack = -1;  // the first status read before the greeting's answer (-1: none)
  std::uint32_t replyBeganAfterMs = 0;   // how long after its wait began the reply just taken began
  bool bringingBack = false;    // BringBackToFrames runs: everything before the greeting's answer goes
  std::uint64_t inputSeen = 0;  // looks that found input from the bootloader
  std::uint64_t inputSeenAtRequest = 0;  // inputSeen when the last request went out
  int requestsThisAttempt = 0;           // requests to the caught bootloader in this attempt
  LoaderStatusSink statusSink;
};
