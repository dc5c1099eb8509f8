#pragma once
// The one worker thread of the update library: it opens the port, catches a
// motor's bootloader and keeps the link alive, switches a running
// third-generation firmware into its bootloader, runs the Modbus download or
// the classic update steps, starts the motor's application, and parks while a
// caller's job uses the port. Callers hand work over through the command
// word and watch the state word.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "library/Comclass.h"
#include "serial/Tutil_library.h"
#include "loader/shared/Catchsequence.h"
#include "loader/shared/Defaultsrecord.h"
#include "modbus/Common_defines.h"
#include "modbus/Modbusprotocolmanager.h"
#include "platform/Thread.h"

// The state word.
enum TVaultState : int {
  ST_WAIT_COMMAND = 0,
  ST_OPEN_PORT = 1,
  ST_SEND_CATCH = 2,
  ST_BOOTER_HELLO = 3,
  ST_BOOTER_READY = 4,
  ST_CHECK_SEARCH = 5,
  ST_READ_FW_STATUS = 6,
  ST_FW_TO_BOOT_1 = 7,
  ST_FW_TO_BOOT_2 = 8,
  ST_BOOT_RESTART_WAIT = 9,
  ST_REOPEN_SLOW = 15,
  ST_FW_NO_BOOT = 16,
  ST_MODBUS_PREPARE = 17,
  ST_MODBUS_UPDATE = 18,
  ST_READ_ACCESS_REQ = 19,
  ST_READ_ACCESS_READY = 20,
  ST_WRITE_ACCESS_REQ = 21,
  ST_WRITE_ACCESS_READY = 22,
  ST_CLOSE_PORT = 23,
  ST_FINISHED = 24,
  ST_FAILED = 25,
  ST_CUSTOM_REQ = 26,
  ST_CUSTOM_READY = 27,
  ST_ERASE_BLOCKS = 28,
  ST_WRITE_DATA = 29,
  ST_WRITE_EPPDATA = 30,
  ST_START_APP = 31,
  ST_WAIT_FW_ANSWER = 32,
  ST_START_FIRMWARE = 33,
};

// The command word.
enum TVaultCommand : int {
  CMD_NONE = -1,
  CMD_READ_ACCESS = 5,
  CMD_WRITE_ACCESS = 6,
  CMD_CLASSIC_UPDATE = 7,
  CMD_START_FIRMWARE = 10,
  CMD_CUSTOM_COMMAND = 11,
  CMD_MODBUS_UPDATE = 12,
};

// Result codes the worker appends to UpdateResults, each with its move to
// ST_FAILED. Where no code of its own names a failure, the worker uses the
// code of the usage text's list that names the step (48 COM port error,
// 47 aborted), else 112.
enum TVaultResult : int {
  RES_FW_NO_BOOT = 0x17,
  RES_ERASE_FAILED = 0x20,
  RES_BAUD_FAILED = 0x21,
  RES_DATA_FAILED = 0x22,
  RES_EPPDATA_FAILED = 0x23,
  RES_ABORTED = 0x2F,
  RES_COM_PORT_ERROR = 0x30,
  RES_MOTOR_NOT_RESPONDING = 0x31,
  RES_NO_ANSWER = 0x32,
  RES_UNKNOWN = 112,
};

// LastError values of the classic update.
enum TVaultLastError : int {
  UPD_ERR_BAUD = -111,
  UPD_ERR_EPPDATA = -115,
  UPD_ERR_DATA = -116,
  UPD_ERR_ERASE = -117,
};

// Results of the package readers.
enum TPackageResult : int {
  PKG_OK = 1,
  PKG_NO_FIRMWARE = 0,
  PKG_FILE_MISSING = -2,
  PKG_OPEN_FAILED = -3,
  PKG_BAD_MAGIC = -4,
  PKG_CRC_ERROR = -5,
  PKG_NO_MEMORY = -6,
  PKG_FAILED = -7,
};

// A package file as read for the classic update: its blocks, counts and
// version data (Tvaultcore_package.cpp).
struct LoadedPackage;

class TVaultCore : public platform::TThread {
 public:
  static constexpr int PORT_BAUD = 19200;
  static constexpr unsigned PORT_BUFFER_SIZE = 64000;
  static constexpr int MODBUS_BAUD = 115200;
  // Address of a third-generation motor on the register telegram and on Modbus.
  static constexpr std::uint8_t MOTOR_SLAVE = modbusif::TELEGRAM_SLAVE;
  static constexpr int STATUS_REGISTER = modbusif::TELEGRAM_STATUS_REGISTER;
  static constexpr std::uint32_t STATUS_BOOT_SWITCH = modbusif::STATUS_BOOT_SWITCH;
  static constexpr std::uint32_t STATUS_ALT_MOTOR = modbusif::STATUS_ALT_MOTOR;
  static constexpr int COMMAND_REGISTER = modbusif::BOOT_SWITCH_REGISTER;
  // Waits of callers on the worker, in clock milliseconds.
  static constexpr std::uint32_t START_FIRMWARE_WAIT_MS = 10000;
  // The whole of StartFmw: the wait for the take, and at most as long again
  // for a start taken late to reach its end.
  static constexpr std::uint32_t START_FIRMWARE_BOUND_MS = 2 * START_FIRMWARE_WAIT_MS;
  static constexpr std::uint32_t DESTROY_WAIT_MS = 20000;
  // How long the FPGA load report after the start of the application may take at most.
  static constexpr std::uint32_t FPGA_REPORT_LIMIT_MS = 120000;

  // Builds the worker for COM<portNumber>; the thread runs once Start is called.
  explicit TVaultCore(int portNumber);
  // Asks the worker to close and stop, waits for it (bounded), then joins
  // the thread: a running thread is never freed.
  ~TVaultCore() override;

  // ---- Hand-over from callers ----
  // One caller's request to the worker: an update start, the start of the
  // application, a job's park or a close. Its outcome is set once, under
  // the command lock: by the worker when it takes, ends or drops the
  // request, or by its caller when it withdraws it before the worker took
  // it. Every export learns what became of its own request from it alone.
  enum class TOutcome { Waiting, Taken, Done, Failed };
  struct TRequest {
    explicit TRequest(int c);
    const int command;  // CMD_*, or CMD_CLOSE
    // Tags the codes appended for this request alone (never 0).
    const std::uint64_t serial;
    TOutcome outcome = TOutcome::Waiting;
    // Done or Failed: the update's result code (0 when a done update left
    // none); RES_ABORTED for a start that was dropped, cut or given up.
    int code = 0;
    // Its caller gave up while the worker ran it: the worker cuts it.
    bool cancel = false;
    // The worker began its work (a start of the application: its state
    // ran), so that something of it may have reached the motor.
    bool begun = false;
    // Where the codes of its run begin in UpdateResults.
    std::size_t codesFrom = 0;
  };
  using TRequestPtr = std::shared_ptr<TRequest>;
  struct TOutcomeView {
    TOutcome outcome;
    int code;
    bool Ended() const { return outcome == TOutcome::Done || outcome == TOutcome::Failed; }
  };
  // A close is a request of its own, not a command of the command word.
  static constexpr int CMD_CLOSE = -2;
  // What an update start returns when another caller's request still
  // waits for the worker: the command word holds one.
  static constexpr int START_REFUSED = -3;

  TOutcomeView OutcomeOf(const TRequestPtr& request) const;
  // Takes back a request the worker has not taken; a start so withdrawn
  // leaves RES_ABORTED. False when the worker took it (or it has ended).
  bool Withdraw(const TRequestPtr& request);
  // Its caller gives up on a start the worker runs: the worker cuts it at
  // the end of a pass (the steps that run within one pass end first; a
  // Modbus download stops before it sends anything new) and it fails with
  // RES_ABORTED. False when there is nothing to cut: the request is not
  // under way, or it is a Modbus download whose device may be flashing.
  bool Cancel(const TRequestPtr& request);
  // A request into the command word, unless another request waits there
  // (nullptr then). Starts that carry data store it with their request
  // (Start* below).
  TRequestPtr Submit(int command);
  // The worker's take of the waiting request of `command`, with its move
  // from `from` to `next`: both or neither. Public so that a test can play
  // the worker.
  bool TakeCommandInto(int command, int from, int next);
  // The take of a waiting classic start, from ST_BOOTER_READY into
  // ST_ERASE_BLOCKS, with its package becoming the block list.
  bool TakeClassicUpdate();
  // A close of the port at the end of the worker's pass. From this call
  // until its caller has its answer (CloseAnswered), a start asked by
  // anyone goes with the close: it is dropped at once, never stored.
  TRequestPtr RequestClose();
  // The caller of RequestClose has its answer.
  void CloseAnswered();
  // Waits (clock ms) until the request has ended; its outcome then.
  TOutcomeView WaitEnded(const TRequestPtr& request, std::uint32_t limitMs) const;

  // CMD_START_FIRMWARE; 1 once the worker took it and the started firmware
  // answered, -1 when it failed, was refused (another request waits), or
  // was not taken within 10 s (then withdrawn, without a code). A start
  // taken in time is followed to its end, within 20 s of the call in all.
  int StartFirmware();
  // The Modbus download of one file type (255: every one of the motor) or
  // of the module type's files; 1, -1 when the package file is missing,
  // START_REFUSED. The request, when one is wanted, goes to *request.
  int StartUpdateExtended(const std::string& path, int fileType, TRequestPtr* request = nullptr);
  int StartUpdateNX90(const std::string& path, int moduleType, TRequestPtr* request = nullptr);
  // Opens the port on the caller's thread and sends the worker to
  // ST_OPEN_PORT, once a close the worker has taken is done; false when the
  // port cannot be opened, the worker keeps the port for longer than the
  // wait allows, or an update or a job runs (then neither the port nor the
  // state is touched), or a close is taken meanwhile.
  bool OpenPortFromCaller(std::uint32_t waitMs);
  // Points the port at another COM number (an open port only once the new
  // one is open), and sends a worker on its way to a connection back to
  // ST_OPEN_PORT. False, with nothing changed, while a request waits, a
  // start or a job runs, when the worker keeps the port for longer than the
  // wait allows, or when the port is open and the new one cannot be opened.
  bool RetargetPort(int portNumber, std::uint32_t waitMs);
  // The command starts an update or the application.
  static bool IsStartCommand(int command);
  // The command starts an update (classic or Modbus).
  static bool IsUpdateCommand(int command);
  // What the progress export reports (per mille, or PROGRESS_ENDED) to the
  // calling thread. It follows the update start that this thread asked
  // last, while the worker still knows it; a thread that asked none
  // follows the update under way, else the one asked last. A start that
  // waits reads as a waiting worker (0 for a classic package, 1000 for a
  // download), whatever runs meanwhile; one under way shows its states;
  // once it has ended, or was dropped, it reads as ended until this
  // thread's next start. Without any start, the worker's state and
  // counters as they are.
  int UpdateProgress();
  static constexpr int PROGRESS_ENDED = 99999;
  // The progress of a worker that has no classic block to count.
  static constexpr int PROGRESS_AT_REST = 1000;
  // Steps of an update the worker has completed (erase areas, blocks,
  // chunks of the download), counted since it was built: each one is
  // progress for the blocking update, whatever the progress value shows.
  std::uint32_t StepsDone() const;
  // The work of state s belongs to an update or to the start of the
  // application; moving the worker away from it would abandon that work.
  static bool UpdateState(int s);
  // The worker is parked for a job, or on its way there.
  static bool JobState(int s);
  // A job of a caller runs (from its request to its hand-back).
  bool JobRunning() const { return jobsRunning_.load() > 0; }
  // Downloads that end in an exception are started at most this often per update.
  static constexpr int MODBUS_DOWNLOAD_STARTS = 3;
  void SetLibraryFolder(const std::string& folder);
  std::string GetLibraryFolder() const;
  // The booter's version number and text and its hardware revision, read
  // together under the lock the worker writes them with.
  void GetBooterData(int& version, std::string& text, std::uint16_t& hardwareRevision) const;

  // ---- Package readers and the classic update steps ----
  // Largest data, RM4 or EPP block one write carries: the frame states its
  // length in 16 bits and the port stages a block in its transmit ring.
  static constexpr std::uint32_t MAX_BLOCK_WRITE = PORT_BUFFER_SIZE < 0xFFFFu ? PORT_BUFFER_SIZE : 0xFFFFu;
  // Result code of a classic update whose package has no block of the kind
  // the bootloader takes ("RM4 motor image not existing in .zpk file").
  static constexpr int RES_NO_RM4_IMAGE = 18;
  // How long a caller tries for the block list before it counts as in use.
  static constexpr std::uint32_t BLOCKS_WAIT_MS = 200;
  // 1, -1 file missing, -112 package unusable, START_REFUSED while another
  // request waits; a start asked during a close goes with it (1). The
  // package read becomes the block list as the worker takes the start, so
  // that a start given while another classic update runs waits its turn
  // and leaves that update's list alone.
  int StartUpdate(const std::string& path, TRequestPtr* request = nullptr);
  // Refused (PKG_FAILED, nothing changed) while a classic update runs, whose
  // list it is, or a classic start waits, whose package becomes the list.
  int LoadPackage(const std::string& path);
  int ParsePackageVersion(const std::string& path);
  int ReadPackageVersion(const std::string& path, std::uint32_t* version);
  int ReadPackageVersionText(const std::string& path, std::string* text);
  int EraseBlocks();
  int WriteDataBlocks();
  int WriteEppDataBlocks();
  int WriteEppBlock(std::uint32_t address, const std::uint8_t* data, int length);
  // The classic update's blocks: owned copies of package records (header and
  // payload, without the CRC), in file order; the steps remove what they wrote.
  std::vector<std::vector<std::uint8_t>> Blocks;

  // ---- Jobs on the caller's thread ----
  int WriteDefaults(int a1, int a2, int a3, int a4, int a5, int a6, int a7, int a8, int a9, int a10, int a11, int a12,
                    std::string s13, std::string s14);
  int WriteDefaultsRecord(int a1, int a2, int a3, int a4, int a5, int a6, int a7, int a8, int a9, int a10, int a11,
                          int a12, std::string* s13, std::string* s14);
  int ReadDefaults(int* a1, int* a2, int* a3, int* a4, int* a5, int* a6, int* a7, int* a8, int* a9, int* a10,
                   int* a11, int* a12, std::string* s13, std::string* s14);
  int ReadFlashData(const std::string& path, int* start, int* length, int* done);
  int UpdateBooter(const std::string& path);
  // True when the frame went out and its reply was read.
  bool SendCustomCommand(std::uint8_t first, const std::uint8_t* data, int length);

  // ---- Bootloader link ----
  // Protocol faults throw the integer 1; line faults the port's TSerErr.
  void SendFrame(std::uint8_t first, const std::uint8_t* data, int length);
  int ReadReply(int command, int timeoutMs, std::uint8_t* out);
  void ReadBlock(std::uint32_t address, std::uint8_t* buffer, int length);
  void WriteBlock(std::uint32_t address, const std::uint8_t* data, int length);
  // The booter's version number, 0 when no query succeeded.
  int ReadBooterVersion();
  // 1 done (the bootloader and the port at the new rate), -1 failed. After
  // a failure the port is set to the rate the bootloader answers at, so
  // that the two never stay apart.
  int SetUpdateBaud(int index);

  // ---- Keeping the link in step ----
  // A reply that comes late, damaged, short or twice must never be taken
  // for the answer to a later request. SendFrame drops whatever waits in
  // the input before it sends; after a failed exchange the caller brings
  // the link back into step with RecoverLink before its next request. All
  // of it is host-side waiting, filler for a payload the bootloader may
  // still wait for, and the greeting, which every bootloader answers.
  //
  // A whole, well-formed reply that comes before the one awaited is dropped
  // only when it is known to be on its way: the end (BL_DONE) that an
  // earlier exchange waited for in vain, for 30 s, or an exact copy of the
  // last reply read, once. Any other reply fails the exchange: a late
  // acceptance or baud reply tells that the bootloader is elsewhere than
  // the next answer would say. A block write's statuses are not owed: the
  // recovery after a failed write waits for them, and none can come once a
  // greeting is answered in turn.
  //
  // Drops what waits in the input, without waiting; how many bytes that was.
  std::size_t DropInput();
  // Waits until the line has been silent for quietMs (clock), dropping what
  // comes, but no longer than limitMs; how many bytes it dropped.
  std::size_t SettleLine(std::uint32_t quietMs, std::uint32_t limitMs);
  // The line settled, a greeting answered and nothing behind its answer:
  // the bootloader has said everything it owed, and the next reply belongs
  // to the next request. Tries for limitMs (at least once); false when the
  // bootloader does not answer in step within it.
  bool ResyncLink(std::uint32_t limitMs);
  // Nothing came unasked since the last reply, and a greeting is answered
  // next: the last reply was the answer to the last request and not one
  // that arrived once more or out of turn. Leaves the link in step when true.
  bool LinkInStep();
  // A block write as WriteBlock, but a clean non-zero BL_DONE status is
  // returned (the first one that is not 0) instead of thrown; 0 when both
  // are 0. Line and protocol faults throw as in WriteBlock.
  int WriteBlockStatus(std::uint32_t address, const std::uint8_t* data, int length);
  // One status (BL_DONE) of a block or EPP write; its value. A status that
  // does not come throws and is not owed.
  int ReadWriteStatus(int timeoutMs);
  // The one recovery of the library after an exchange that failed: a
  // bootloader that took a write's header may still wait for payloadBytes
  // of its payload (0: no write was under way) and would store the next
  // frames as data. Filler completes what it waits for, the statuses it
  // then sends are waited for and dropped, the input is cleared, and only
  // then is it greeted (ResyncLink within limitMs). True when in step.
  bool RecoverLink(std::uint32_t payloadBytes, std::uint32_t limitMs);
  // What a block write of length bytes puts on the line after its header:
  // the data and its check word.
  static std::uint32_t WritePayloadBytes(int length);
  // How an erase whose reply failed ended, by what came after it.
  enum class TEraseEnd { Ended, Failed, Refused, NotKnown };
  // Waits up to limitMs for the end of an erase whose reply failed, taking
  // what comes: its acceptance, its end (Ended with status 0, Failed with
  // another), a refusal, or other replies, which are dropped. NotKnown when
  // the end does not come, or comes damaged; an end still to come then
  // stays owed.
  TEraseEnd AwaitEraseEnd(std::uint32_t limitMs);

  // ---- Fields shared with the callers ----
  std::unique_ptr<vault::TSerCom> Port;
  LegacyDefaultsRecord LegacyDefaults;  // working copies of the defaults jobs
  DefaultsRecord Defaults;
  std::unique_ptr<std::uint16_t[]> CrcTable;
  std::unique_ptr<TMotorLink> MotorLink;
  std::atomic<bool> Connected{false};
  std::atomic<int> State{ST_WAIT_COMMAND};
  std::atomic<bool> LongCatch{false};
  std::atomic<bool> SearchFlag{false};
  std::atomic<bool> StopFlag{false};
  std::atomic<bool> Finished{false};
  // A close waits for the worker (a caller's, or the one of Destroy).
  std::atomic<bool> CloseRequest{false};
  std::atomic<bool> FirmwareRunning{false};
  std::atomic<std::uint8_t> MotorAddress{255};
  const motor::CatchSequence CatchPattern;
  std::atomic<int> DataBlocksWritten{0};
  std::atomic<int> EppBlocksWritten{0};
  std::atomic<int> DataBlockCount{0};
  std::atomic<int> EppBlockCount{0};
  std::atomic<int> Rm4BlockCount{0};
  std::atomic<int> FpgaProgress{0};
  std::atomic<int> ModbusProgress{-1};
  std::atomic<std::uint32_t> FirmwareId{0};
  std::atomic<std::uint32_t> ExtVersion{0};
  // The command of the request that waits for the worker, CMD_NONE when
  // none does; written under the command lock with that request.
  std::atomic<int> Command{CMD_NONE};
  std::atomic<int> LastError{0};
  std::atomic<int> UpdateBaudIndex{4};
  ModbusNB::TModbusProtocolManager Manager;
  std::atomic<int> BooterVersion{0};
  std::atomic<std::uint16_t> HardwareRevision{0};
  // Held by whoever does I/O on Port: the worker for the work of a state,
  // a caller while it opens or re-targets the port or runs a job.
  std::mutex PortLock;
  // Callers waiting for PortLock; the worker lets them in between passes.
  std::atomic<int> PortWaiters{0};
  // PortLock within waitMs (clock), looking every millisecond; counted in
  // PortWaiters meanwhile, so that the worker gives way between passes.
  bool LockPortWithin(std::uint32_t waitMs);

 protected:
  void Execute() override;

 private:
  // One pass of the state machine in state s.
  void RunState(int s);
  // Whether the work of state s uses the port.
  static bool UsesPort(int s);
  // Moves the state word from `from` to `to` unless a caller moved it
  // meanwhile. A move into an end state ends the start the worker runs.
  bool MoveState(int from, int to);
  // End of a pass: a start whose caller gave up is cut (and its bootloader
  // let go as ReturnToGreetingRate says), and the close requests that
  // callers left move the worker to ST_CLOSE_PORT, unless a job has parked
  // it (the job hands it back first) or the firmware's answer is awaited
  // (that road closes the port itself).
  void EndOfPass();
  // The cut and the close requests of EndOfPass, under the command lock;
  // true when the running start was cut.
  bool CutAndTakeCloses();
  // Before the worker lets go of a bootloader whose link the classic update
  // moved to its update rate without starting the application (a close, a
  // failed step, a cut): the bootloader back at the rate OpenPort greets at,
  // with its own baud command, within that command's bounds. Nothing else
  // is sent; a bootloader that answered no greeting is left as it is, and a
  // failure changes nothing else.
  void ReturnToGreetingRate();
  // Appends code and moves from `from` to ST_FAILED.
  void Fail(int from, int code);
  // Sleeps ms in short steps; false when a termination, stop or close
  // request came meanwhile, or the caller of the running start gave up.
  bool SleepWatching(std::uint32_t ms);
  bool StopRequested() const;
  // The thread is being stopped.
  bool Stopping() const;
  vault::TSerCom& PortRef();

  // Work of the states that do more than one step.
  void OpenPortState();
  void BooterHello();
  void BooterReady();
  void SendRecoveryTelegrams();
  void ReadFirmwareStatus();
  void SwitchToBoot(int from, std::uint32_t code, int next);
  void BootRestartWait();
  void ModbusPrepare();
  void ModbusUpdate();
  void ClosePortState();
  void EndState(int s);
  void ClassicStep(int s);
  void StartApp();
  void WaitFirmwareAnswer();
  void StartFirmwareState();
  // False when a stop or close request cut the report short.
  bool FpgaLoadReport();
  // The two Modbus starts: the download's data and its request, stored together.
  int StartModbusUpdate(const std::string& path, int fileType, int moduleType, TRequestPtr* request);
  // The road has appended a code of its own since the first `from` codes.
  static bool RoadCodedSince(std::size_t from);
  // Takes a waiting Modbus start and moves from `from` to ST_MODBUS_PREPARE.
  bool TakeModbusUpdate(int from);
  // The version query of the handshake; completed is false when no attempt got through.
  int QueryBooterVersion(bool& completed);
  void SetBooterData(int version, const std::string& text, std::uint16_t hardwareRevision, bool setHardware);
  // The link's own pieces: a frame sent without dropping the input first
  // (for a look at what came unasked), a reply read with its data count,
  // and the search for the rate the bootloader answers at.
  void SendFrameKeepingInput(std::uint8_t first, const std::uint8_t* data, int length);
  int ReadReplyCounted(int command, int timeoutMs, std::uint8_t* out, int& count);
  // What a reply read waits for: the reply to `command`, or a whole one to
  // `orCommand` (-1: none) in its place unless that one is owed; and
  // whether an end that does not come stays owed.
  struct TReplyRead {
    int command;
    int orCommand;
    bool oweIfLost;
  };
  // ReadReply as `how` says; `came` is the first byte of the reply taken.
  int ReadReplyAs(const TReplyRead& how, int timeoutMs, std::uint8_t* out, int& count, std::uint8_t& came);
  int FindLinkRate(int first, int second);
  // One reply as it comes, whatever its first byte (bytes that begin none
  // are passed over); false when none began within limitMs.
  struct TReplySeen {
    std::uint8_t first = 0;
    bool whole = false;  // complete, with a right checksum
    int count = 0;
    std::uint8_t data[16] = {};
    int Status() const { return count > 0 ? data[0] : 0; }
  };
  bool ReadAnyReply(std::uint32_t limitMs, TReplySeen& seen);
  // Filler and the statuses after it: the first half of RecoverLink.
  void BringBackToFrames(std::uint32_t payloadBytes);
  // Replies on their way (see "Keeping the link in step"): the ends owed
  // and the last reply read; whoever holds the port uses them.
  void OweReply(int command);
  struct TOwedReply {
    std::uint8_t first;
    std::uint32_t sinceMs;
  };
  std::vector<TOwedReply> owedReplies_;
  struct TLastReply {
    bool valid = false;
    std::uint8_t first = 0;
    int count = 0;
    std::uint8_t data[16] = {};
  };
  TLastReply lastReply_;
  // The last resynchronisation found no greeting answered in its time, and
  // no reply has come since: the bootloader is gone, for all the link knows.
  bool linkLost_ = false;
  // A payload went out after the reply just read: a frame in it that such
  // a reply answers takes the copy of that reply out of what may be dropped.
  void NotePayloadSent(const std::uint8_t* data, std::size_t length);
  // An earlier exchange waited in vain for a reply with this first byte.
  bool Owes(std::uint8_t first);
  bool MayBeOwed(std::uint8_t first);
  // Drops one owed reply or the copy; false when the reply is neither.
  bool TakeOwed(std::uint8_t first, const std::uint8_t* data, int count);
  void SettleOwed(std::uint8_t first);

  // ---- Caller-side jobs (Tvaultcore_jobs.cpp) ----
  // One job at a time: a second waits for the first, within its own park limit.
  class ParkedJob;
  std::mutex jobLock_;
  // Stores the job's request and waits (clock ms) until the worker rests in
  // `parked`; when the limit passes first, the request is withdrawn without
  // touching anything the worker does meanwhile, and the result is false.
  // Refused at once, with nothing stored, while another request waits or an
  // update runs, and as soon as the worker drops the request. NoConnection
  // when the worker has no connection to the bootloader, or gives it up
  // while the job waits (its request is then withdrawn).
  enum class TPark { Parked, Refused, NoConnection };
  TPark ParkWorker(int command, int parked, std::uint32_t limitMs);
  // The worker back to ST_BOOTER_READY, if it still rests where the job
  // parked it; to ST_OPEN_PORT without a connection when the job ended with
  // the bootloader answering no greeting (linkLost).
  void HandBack(int parked, bool linkLost);
  // A read job found the worker without a connection: it starts over from
  // ST_OPEN_PORT, between two passes, when the port is open, and unless a
  // start waits or an update, a job or a close is under way.
  void RequestReconnect();
  // A start waits for the worker, or the worker has its connection: either
  // way a read job's reconnect would only get in the way. Under commandLock_.
  bool ConnectedOrStartWaitingLocked() const;
  // How a step of a write job that changes flash ended: done (every reply
  // clean and 0), refused (a clean reply with another status), unconfirmed
  // (a reply failed; the link is back in step, but whether the step took
  // effect is not known), or the link lost (the bootloader no longer
  // answers in step).
  enum class TFlashStep { Done, Refused, Unconfirmed, LinkLost };
  // One erase form, sent again after a reply that failed.
  TFlashStep EraseInStep(const std::uint8_t* form, int length);
  // One block write; after a reply that failed, the link is brought back
  // into step and the caller reads back what came of it.
  TFlashStep WriteInStep(std::uint32_t address, const std::uint8_t* data, int length);
  // A block read, read again after a reply that failed; false when no read
  // came through.
  bool ReadInStep(std::uint32_t address, std::uint8_t* buffer, int length);
  // Length bytes at address read back and compared with expected; a read
  // that differs is made once more before it counts.
  enum class TReadBack { Equal, Differs, Unreadable };
  TReadBack ReadBack(std::uint32_t address, const std::uint8_t* expected, int length);
  // One block written and read back: done (reads back equal), differs
  // (reported programmed, yet reads back different), again (refused, or a
  // reply failed and it does not read back equal: the area is erased and
  // written again in the next round), failed (the link lost, or no read
  // came through).
  enum class TWritten { Done, Differs, Again, Failed };
  TWritten WriteAndReadBack(std::uint32_t address, const std::uint8_t* data, int length);
  // The two areas of an older bootloader's own first 64 KiB; the first step
  // that does not go through, else the last one's.
  TFlashStep EraseOwnAreas();
  // What ends a write job at its erase: the bootloader refused it (-5) or no
  // longer answers (-911); 0 when the write follows.
  static int EraseRefusal(TFlashStep erased);
  // The write job's result from a write read back that needs no other round.
  static int JobResult(TWritten written, int differs);
  // The flash read's switches of the rate.
  void SwitchJobRate(int index);
  // The three write jobs after their park: erase, write and read back.
  int WriteDefaultsParked(const DefaultsValues& v);
  int WriteLegacyDefaultsParked(const DefaultsValues& v, const std::vector<std::uint8_t>& image);
  int UpdateBooterParked(const std::vector<std::uint8_t>& image);

  // The Modbus download a start command handed over.
  mutable std::mutex dataLock_;
  ModbusNB::FirmwareFileSpec FirmwareFileSpec;
  int FileType = 0;
  int ModuleType = 0;
  std::string LibraryFolder;
  // What the worker took with the last Modbus start.
  ModbusNB::FirmwareFileSpec runFileSpec_;
  int runFileType_ = 0;
  int runModuleType_ = 0;

  mutable std::mutex versionLock_;
  std::string BooterVersionText;

  // Worker thread only.
  bool AltMotorType = false;
  int keepAlive_ = 0;
  // The Modbus update taken last: how often its download was started, and
  // where its result codes begin in UpdateResults.
  int downloadStarts_ = 0;
  std::size_t updateCodesFrom_ = 0;

  // Callers' jobs between their request and their hand-back.
  std::atomic<int> jobsRunning_{0};

  // ---- Requests (Tvaultcore_requests.cpp) ----
  // Guards the requests and their outcomes, the command word that mirrors
  // the waiting one, and the worker's take of a request together with its
  // move into the request's state: whoever looks under it sees a request
  // either waiting or taken and under way, never in between. Taken last:
  // nothing else is locked while it is held but the result list.
  mutable std::mutex commandLock_;
  // The one request in the command word (a start or a job).
  TRequestPtr waiting_;
  // The update starts asked last, the latest at the back (taken, ended or
  // dropped included): the progress export follows the calling thread's own.
  std::vector<TRequestPtr> recentUpdates_;
  static constexpr std::size_t RECENT_UPDATES = 32;
  // An update start asked on the calling thread.
  void NoteUpdateStartLocked(const TRequestPtr& request);
  // The update start whose progress the calling thread follows; null when
  // none was ever asked.
  TRequestPtr FollowedUpdateLocked() const;
  // The package of the classic start that waits, read by its caller; it
  // becomes the block list as the worker takes that start.
  std::shared_ptr<LoadedPackage> waitingPackage_;
  // ClosePort calls that have asked for their close and not yet returned.
  int closeCalls_ = 0;
  // The start the worker runs, from its take to the end of its road.
  TRequestPtr running_;
  // Close requests not yet taken, and those the close under way serves.
  std::vector<TRequestPtr> closes_;
  std::vector<TRequestPtr> closing_;
  // Stores a request into the command word.
  TRequestPtr SubmitLocked(int command);
  // TakeCommandInto under the command lock.
  bool TakeCommandLocked(int command, int from, int next);
  // A ClosePort is under way, from its request to its answer.
  bool CloseCalledLocked() const;
  // A start asked during a close: ended at once as one the close dropped,
  // handed to *request; returns what the start export returns then (1).
  int DropStartLocked(int command, TRequestPtr* request);
  // A request waits, or a start or a job runs: the port stays where it is.
  bool RetargetRefused() const;
  // Under PortLock, once the port points at another number: the worker
  // leaves what it knew of the old port's motor.
  void LeaveMotor();
  // Ends a request: outcome and code, once.
  static void SettleLocked(const TRequestPtr& request, TOutcome outcome, int code);
  // Ends a start that will not run, or not to its end: RES_ABORTED,
  // appended once.
  static void AbortLocked(const TRequestPtr& request);
  // The waiting request leaves the command word.
  void ClearWaitingLocked();
  // The running start has reached the end state `s`.
  void EndRunningLocked(int s);
  // Takes the callers' close requests for the close that begins now: the
  // request that waits goes with it, and a start cut in state `s` ends with
  // RES_ABORTED.
  void TakeClosesLocked(int s);
  // The close under way has ended: closed or not.
  void EndClosesLocked(bool closed);
  // Whatever is still waiting or under way when the thread ends.
  void EndAllRequests();
  // The caller of the running start gave up on it.
  bool RunningCancelled() const;
  // A close was asked for before `request`. Under commandLock_.
  bool CloseAskedBeforeLocked(const TRequestPtr& request) const;
  // A job request that waits for the worker (null when none does).
  TRequestPtr WaitingJob() const;
  // Drops `job` if it still waits: it was asked for before the connection.
  void DropStaleJob(const TRequestPtr& job);

  // ---- Package reader and classic steps ----
  // Held by a caller while it loads a package, and by the worker while it
  // takes a classic update and while a classic step runs, so that the list
  // never changes under the steps.
  std::mutex blocksLock_;
  // blocksLock_ within BLOCKS_WAIT_MS and no classic step in progress.
  bool LockBlocksIdle();
  int LoadPackageLocked(const std::string& path);
  // The version data of a package, without touching the block list; kept
  // in FirmwareId and ExtVersion too unless the file was missing, could not
  // be opened or is no package.
  int ScanPackageVersion(const std::string& path, std::uint32_t& firmwareId, std::uint32_t& extVersion);
  // 0 when the list holds blocks the connected bootloader takes, else the
  // result code of the refusal.
  int MissingBlocksCode() const;
  // The worker is being stopped, or the caller of the running update gave
  // up on it: the steps end between two areas or blocks, before the next
  // reaches the motor.
  bool ClassicStopRequested() const;

  // ---- Late replies of the classic update ----
  // While the classic update's states run, a bootloader reply may begin up
  // to lateReplyWindowMs_ after its request and is still that exchange's
  // answer (0 elsewhere: each wait is the one its exchange names).
  std::atomic<std::uint32_t> lateReplyWindowMs_{0};
  // Late replies awaited (or, with on false, not) until the end of the scope.
  struct LateReplies {
    explicit LateReplies(TVaultCore& core, bool on = true);
    ~LateReplies();
    LateReplies(const LateReplies&) = delete;
    LateReplies& operator=(const LateReplies&) = delete;
    TVaultCore& core;
    std::uint32_t before;
  };
  // The time a reply's first byte may take, for an exchange that waits timeoutMs for each byte.
  int FirstReplyByteMs(int timeoutMs) const;
  // Erase areas and blocks written, for StepsDone.
  std::atomic<std::uint32_t> stepsDone_{0};
  // The start of the application went out for the update in ST_START_APP:
  // a pass of that state that runs again does not send it twice.
  bool appStartSent_ = false;
  // The classic update has moved the link to its update rate (or tried to)
  // and has not started the application (worker thread only).
  bool updateRateSet_ = false;
};
