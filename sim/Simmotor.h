#pragma once
// The simulated motor: test equipment on the master side of a
// pseudo-terminal. The program under test opens the slave path as its COM
// port. Every motor value comes from loader/shared/Motorconstants.h.
//
// Inside, one unit per role of the motor (Simfirmware: running firmware,
// Simbootloader: classic bootloader, ...) around one shared core (Simcore:
// mode, timers, registers, memory, faults, records) and line (Simline: the
// pseudo-terminal, pacing and the byte log). A new role implements
// MotorRole and is added to the core for the modes in which it listens.
//
// Time: the motor follows the program's clock (platform/Clock.h), so a sped-up
// clock speeds up its pacing and its delays alike. Every byte the motor sends
// takes 10 bits at the rate the program set. The program's bytes are heard
// (and logged) as they arrive: the program's serial line hands them over at
// the wire's pace (platform/SerialLine.h), so their arrival is their time.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/Simprotocol.h"

namespace sim {

// ---- Faults ----

// One switch per error path of the program; each fires on the occasions named.
enum class Fault : int {
  Silent,               // every request (telegram, frame, catch pattern) is ignored: no answer, no action
  WrongFirstByte,       // read reply starts 0x50 instead of 0x52; frame reply first byte + 1
  BadFrameChecksum,     // frame reply (raw ones too) with its checksum + 1
  BadComplement,        // read reply whose register echo carries a wrong complement
  WrongEndSync,         // read reply ending 0xAA 0x55
  ShortAck,             // acknowledge with only Scenario::shortAckLength bytes 0x11
  WrongAckByte,         // acknowledge whose last byte is Scenario::wrongAckByte
  RefuseModuleCommand,  // module command answered with motor::NAK three times
  RefuseEnter,          // enter-bootloader command: no acknowledge and no reset
  NeverAnswerCatch,     // the bootloader never answers the catch pattern (frames still answered)
  CatchAnswerLate,      // the bootloader's answer to the catch pattern goes out Scenario::replyLateMs late, out of
                        // turn: what it answers meanwhile (the greeting that caught it) goes out on time
  CorruptCheckWord,     // block read with a wrong check word
  DropFrame,            // a bootloader request frame is not heard: no reply, no action
  ShortSerialReply,     // reply to raw 0xB3 breaks off after 2 of its 4 serial bytes
  ReadReplyLength6,     // read reply with n = 6 (four value bytes and two more)
  SerialSilent,         // a read of the serial number (register 152) goes unanswered (occasions: its reads)
  SerialLate,           // a read of the serial number is answered Scenario::serialLateMs late (occasions: its reads)
  HangUp,               // on a telegram or frame the motor's side of the line goes away, like a
                        // pulled adapter: the program's port hangs up and its path is gone
  YmodemNak,            // a YMODEM data block is answered with NAK (and not kept)
  YmodemSilent,         // a YMODEM block or EOT is not answered at all
  NoArmPrepare,         // BL_ARM_PREPARE is never answered (booter type 7)
  ArmBaudIgnored,       // the booter stays at its rate after the raw ARM baud announcement
  FpgaChecksumMismatch,  // the programmed MAX10 reports another checksum than its image's
  FpgaCountdownStall,   // MAX10 programming stops at Scenario::fpgaStallAt, busy for ever
  // Flash bootloader (erase, block writes, EPP data); each counts only its own occasions.
  RefuseErase,          // BL_ERASE answered with status 1
  EraseNoDone,          // booter types 2, 3, 5: the erase never reports its completion
  EraseFails,           // booter types 2, 3, 5: the completion report carries status 1
  EraseNoAck,           // BL_ERASE is heard but neither acknowledged nor carried out
  NoWriteReply,         // a block write or EPP header is heard but not answered (nothing stored)
  TransferError,        // first BL_DONE of a write carries Scenario::transferErrorStatus
  FlashWriteError,      // second BL_DONE of a write carries Scenario::flashErrorStatus
  LinkTestFails,        // booter type 0: the link test's second BL_DONE is 0 instead of 2
  NetxWrongEcho,        // netX console: the echo of a command line starts with a wrong character
  NetxBadDump,          // netX console: a DUMP answered with seven digits instead of eight
  NetxLoadChatter,      // netX console: talks ("!") when the first byte of an image arrives
  NetxLoadRefused,      // netX console: "?" after an image, as for a wrong CRC
  NetxStageError,       // netX second stage: progress, then "* ERROR *"
  NetxStageSilent,      // netX second stage: not a word after the CALL
  NetxBadProgress,      // netX second stage: one progress line whose done count has three digits
  ModuleResetStuck,     // module: register 51 reads 1 (still resetting) for ever
  ModuleFrameRefused,   // module: a data frame answered with motor::NAK three times
  ModuleResultZero,     // module: register 162 (the update's result) reads 0
  // Modbus RTU of the running firmware (Scenario::modbusMotorType); Silent and HangUp hold there too.
  ModbusDropChunk,        // a file-transfer data frame is not heard (occasions: data frames)
  ModbusBadCrc,           // a reply goes out with a wrong CRC (occasions: as ModbusWrongEcho)
  ModbusRefuseInitiate,   // the announcement of a file is refused (status 5) and the file not received
  ModbusBadFileStatus,    // the file status is an error (status 2) without missing chunks
  ModbusRefuseFlashing,   // the start of flashing is refused (status 1)
  ModbusStalledFlashing,  // flashing starts and never shows progress
  ModbusDeviceLocked,     // the lock code is refused with exception 6, device busy
  ModbusWrongEcho,        // a reply comes from another slave address (occasions: the replies that
                          // Scenario::modbusFaultRequest selects)
  ModbusException,        // a request is answered with exception 4, device failure (occasions: requests but data frames)
  ModbusNeverBack,        // the module does not come back from its restart after flashing its application
  ModbusStrayByte,        // back from its restart after flashing its application, the module sends one stray
                          // byte (Scenario::strayByte) before its first answer (occasions: restarts)
  // Third-generation motors towards the update library.
  StatusNoBootSwitch,     // the status register (telegram register 1) shows bit 30 clear (occasions: its reads)
  ModbusRefuseBootSwitch, // a switch code to the command register is answered with exception 4, no switch
  InfoSilent,             // BL_INFO goes unanswered
  VersionSilent,          // BL_VERSION goes unanswered
  FpgaReportStuck,        // after BL_START_APP the FPGA load report stays at 50 per cent
  FpgaReportBroken,       // a report of the FPGA load goes out with a wrong checksum (occasions: the reports)
  ModbusFlashingHangs,    // flashing stops at half way and never ends (the progress stays at 500 per mille)
  ModbusDropOut,          // at the middle data frame of a file the motor drops out of the transfer: the file is
                          // lost, and the rest of its frames, its status and a start of flashing go unanswered
                          // until another request comes (occasions: files of two chunks or more)
  // Caller-side jobs of the update library (defaults, booter, custom command).
  CorruptStore,           // a block write reports success, but one byte of it lands changed in flash
  BlockReplyRepeated,     // a block read is answered with the whole reply of the block read before it, a valid one
                          // (occasions: block reads after the first)
  StaleReadBack,          // a block read is answered with what its range held before the last erase, with a valid
                          // check word (occasions: block reads)
  CustomSilent,           // the custom echo command (frame 0xAD) goes unanswered
  // A bootloader reply that a real line spoils once. Each counts only the replies whose first byte
  // Scenario::faultReplyFirst selects (0: every bootloader frame reply, a block read's data included).
  ReplyLate,              // the reply goes out Scenario::replyLateMs later than due (what follows waits behind it)
  ReplyLost,              // the reply is lost on the line; what it answered is carried out all the same
  ReplyDoubled,           // the reply goes out twice, back to back
  NoiseBeforeReply,       // one byte Scenario::noiseByte goes out right before the reply
  // The same selection for a reply whose checksum the line spoils (BadFrameChecksum counts every reply).
  ReplyBadChecksum,       // the reply goes out with its checksum + 1
  // One bad reply of a Modbus download or of its flash waits; a restart in the middle of flashing.
  ModbusProgressBadCrc,        // a read of the flash-progress register goes out with a wrong CRC (occasions: such reads
                               // while a flash runs, from Scenario::progressFaultAtPerMille of it on)
  ModbusProgressLate,          // such a read is answered Scenario::modbusLateMs late (occasions: as above)
  ModbusRestartWhileFlashing,  // at Scenario::flashRestartAtPerMille of a flash the device restarts: away for
                               // Scenario::flashRestartAwayMs, then back without the image, its progress register 0
                               // (occasions: accepted starts of flashing)
  ModbusFlashingException,     // the start of flashing is answered with exception 4, device failure, and not carried out
  ModbusFileStatusBadCrc,      // a file-status reply goes out with a wrong CRC (occasions: status replies)
  ModbusFileStatusSilent,      // a file-status request goes unanswered (occasions: status requests)
  // A reply of the Modbus slave that a real line spoils once; each counts the replies to the requests
  // whose function code Scenario::modbusFaultRequest selects (0: every request). The request is carried out.
  ModbusReplyLost,             // the reply is lost
  ModbusReplyLate,             // the reply goes out Scenario::modbusLateMs late (what follows waits behind it)
  ModbusReplySplit,            // the reply stops for Scenario::modbusSplitMs after its first half
  ModbusReplyDamaged,          // byte 4 of the reply (the status of a file-transfer reply) goes out changed
  ModbusReplyNoise,            // one noise byte (Scenario::noiseByte) goes out right before the reply
  // What a flashing device does besides flashing.
  ModbusProgressStale,         // a read of the flash-progress register is answered with the value it had
                               // Scenario::modbusStaleMs before (occasions: as ModbusProgressBadCrc)
  ModbusSilentWhileFlashing,   // at Scenario::flashRestartAtPerMille of a flash the device answers nothing for
                               // Scenario::flashRestartAwayMs while its flash goes on; it still hears and carries
                               // out what it is sent (occasions: accepted starts)
  ModbusRestartAfterDone,      // Scenario::restartAfterDoneMs after its flash is done the device restarts: away for
                               // Scenario::flashRestartAwayMs, then back with its progress register 0 (occasions:
                               // accepted starts of every file but the module's application, which restarts anyway)
  ModbusFlashHolds,            // a healthy slow flash: it stays at Scenario::flashHoldAtPerMille for
                               // Scenario::flashHoldMs, then goes on (occasions: accepted starts)
  // The running firmware's answer to a register telegram as another slave's: its first field carries that
  // slave's address (1) where the motor's own carries 0 (occasions: as for RegisterReplyLate).
  RegisterReplyForeign,
  // Block writes of the classic bootloader.
  WriteAckLost,           // a block write or EPP header is taken (the bootloader waits for its payload) but its
                          // acknowledge is lost on the line
  PayloadBytesLost,       // Scenario::payloadLostBytes of a block write's or EPP write's payload, from its middle
                          // on, are lost on the line: the bootloader goes on waiting for that many more bytes
                          // (occasions: the payloads of taken headers)
  PayloadByteChanged,     // the byte in the middle of a block write's payload changes on the line: on booter type 2
                          // the check word no longer fits, and the transfer is answered with status 1 (occasions: as
                          // PayloadBytesLost)
  NoiseBeforePayload,     // one noise byte (Scenario::noiseByte) right before a block write's payload: the bootloader
                          // takes it as the payload's first byte (booter type 2 then answers the transfer with
                          // status 1) and hears the payload's last byte as frame bytes (occasions: as PayloadBytesLost)
  EraseEndOutOfTurn,      // the end reply of an erase goes out Scenario::replyLateMs later than due, while what the
                          // bootloader answers meanwhile goes out on time: the end of an earlier erase that comes
                          // during the next exchange (occasions: erase ends; booter types 2, 3, 5 and the two-byte form)
  // A line that changes, late answers and noise on the netX console and on register telegrams.
  NetxLineChanged,   // netX console: one character of a command line changes on its way in, the one at
                     // Scenario::netxChangeAt into Scenario::netxChangeTo; the console takes and echoes the
                     // changed line (occasions: the lines of Scenario::netxFaultLine that reach that character)
  NetxEchoLate,      // netX console: the echo of a command line and all it says after it come
                     // Scenario::replyLateMs late (occasions: the lines of Scenario::netxFaultLine)
  NetxEchoNoise,     // netX console: one noise byte (Scenario::noiseByte) right before the echo of a command
                     // line (occasions: the lines of Scenario::netxFaultLine)
  NetxKnockLost,     // netX console: a wake-up "*#" is not heard (occasions: the knocks of a console asleep)
  NetxFinalNoise,    // netX second stage: one noise byte (Scenario::noiseByte) right before its final line
  RegisterReplyLate,   // running firmware: the answer to a register read comes Scenario::replyLateMs late
                       // (occasions: the reads that Scenario::replyFaultRegister and replyFaultWhile* name)
  RegisterReplyNoise,  // running firmware: one noise byte (Scenario::noiseByte) right before the answer to a
                       // register read (occasions: as for RegisterReplyLate)
  DiesAtWriteHeader,   // classic bootloader: a block write or EPP header is heard and the motor dies, as without
                       // power: from then on it hears nothing and says nothing (occasions: those headers)
  DiesAtFrame,         // classic bootloader: a frame whose first byte Scenario::faultReplyFirst selects (0: any) is
                       // heard and the motor dies as at DiesAtWriteHeader (occasions: those frames)
  Count
};

// A bootloader command of the simulated motor's own, for the update
// library's custom command: the frame with this first byte is answered with
// the same first byte and the data it carried (up to 15 bytes).
constexpr std::uint8_t CUSTOM_ECHO_FIRST = 0xAD;

// count: how many occasions it fires on (-1: all); skip: occasions let pass first.
struct FaultSwitch {
  Fault fault = Fault::Silent;
  int count = -1;
  int skip = 0;
};

// Command-line name of a fault ("silent", "wrong-first-byte", ...), and back.
const char* FaultName(Fault fault);
bool ParseFaultName(const std::string& name, Fault& fault);

// ---- Motor model ----

struct MemoryBlock {
  std::uint32_t address = 0;
  Bytes data;
};

// How a bootloader answers the catch pattern; which one real bootloaders do
// is not known, and the catch must work with both.
enum class CatchAnswer : int {
  OnceThenHello,  // answers once, when it is caught, then waits for the greeting: more pattern goes unanswered
  EveryBurst,     // answers every burst of the pattern, caught or not
};

// Which defaults record the motor keeps in its flash (the compatibility
// checks read the motor type from it).
enum class DefaultsRecordKind : int {
  None,     // nothing at 0x8000 or 0x3000 (erased flash)
  Current,  // DefaultsRecord at 0x8000 (bootloaders from version 50)
  Legacy,   // LegacyDefaultsRecord at 0x3000 (older bootloaders)
};

struct Scenario {
  int bootloaderType = 2;        // 0..8: catch baud, knock and answer byte, enter command
  int hardwareType = 1;          // selects the enter command of booter types 1 and 3
  int booterVersion = 30;        // info byte 2; also picks the block check word
  std::uint16_t versionWord = 0x0102;  // info bytes 0 (high) and 1
  int hardwareId = -1;           // info byte 3; -1: hardwareType
  std::uint8_t fpgaKind = 0;     // info byte 5 (0x10 MAX10, 0x20 Lattice)
  std::uint16_t fpgaChecksum = 0;  // info bytes 8 (high) and 9
  std::uint32_t serialNumber = 12345;  // register 152 and the raw 0xB3 answer
  std::uint8_t address = 1;      // own telegram address; the broadcast 0xFF is always heard
  int runningBaud = 19200;       // the running firmware's rate
  int catchBaud = 0;             // the bootloader's first rate; 0: the booter type's catch baud
  std::uint32_t resetDelayMs = 20;    // after the enter command (and its acknowledge) until the bootloader listens
  std::uint32_t startAppDelayMs = 0;  // after BL_START_APP until the firmware listens
  std::uint32_t catchWindowMs = 0;    // bootloader not caught in this time starts the firmware; 0: waits for ever
  std::uint32_t baudFallbackMs = 1000;  // after a baud change without a valid frame: back to the catch baud; 0: never
  std::uint32_t replyDelayMs = 0;     // the motor's own turn-around before it answers
  std::uint32_t serialLateMs = 300;   // Fault::SerialLate: the serial number's answer comes this much later
  // A pause this long inside a message makes the listener start over. Well
  // above what a loaded machine can stall the program in the middle of a
  // write (its line paces the bytes), which must not split a message.
  std::uint32_t gapResetMs = 300;
  int catchPairs = 4;            // (0xFF, knock) pairs in a row that make the bootloader answer
  std::uint32_t catchBurstGapMs = 50;  // at most one answer per burst; a pause this long (or another byte) ends one
  CatchAnswer catchAnswer = CatchAnswer::OnceThenHello;
  bool ackEnter = true;          // the firmware acknowledges the enter command before it resets
  bool startInBootloader = false;  // the "already in bootloader" case: starts caught, at the catch baud
  int acceptSetBaud = -1;        // BL_SET_BAUD: -1 by booter type (2, 3, 4 and 7), 0 never, 1 always
  int shortAckLength = 2;        // acknowledge bytes sent under Fault::ShortAck (0..2)
  std::uint8_t wrongAckByte = 0x12;
  // Bootloader reply faults (Fault::ReplyLate, ReplyDoubled, NoiseBeforeReply).
  std::uint8_t faultReplyFirst = 0;   // first byte of the replies they count; 0: every reply
  std::uint32_t replyLateMs = 1000;   // Fault::ReplyLate (NetxEchoLate, RegisterReplyLate, CatchAnswerLate): this much
                                      // later than due
  std::uint8_t noiseByte = 0x5A;      // Fault::NoiseBeforeReply (NetxEchoNoise, NetxFinalNoise, RegisterReplyNoise)
  // Fault::ReplyDoubled: the copy follows the reply after this pause (0: back to back), as from
  // a line that echoes it later; what the motor says meanwhile waits behind the copy.
  std::uint32_t replyDoubledGapMs = 0;
  // Block writes: a payload that stops for this long is given up, and the byte
  // after the pause is heard as the start of a frame. 0 (the default): never
  // given up, as nothing in the bootloader's protocol tells it to; it takes
  // whatever comes next as the rest of its payload.
  std::uint32_t payloadGapMs = 0;
  std::uint32_t payloadLostBytes = 16;  // Fault::PayloadBytesLost: bytes of the payload the line loses
  // Flash bootloader.
  DefaultsRecordKind defaultsRecord = DefaultsRecordKind::None;
  int motorType = 0;                  // the motor type the defaults record holds
  std::uint32_t eraseMs = 50;         // one erase area; types 0, 1, 4 acknowledge BL_ERASE after it,
                                      // types 2, 3, 5 acknowledge at once and report its end after it
  std::uint32_t flashWriteMs = 0;     // programming time between a block's two BL_DONE replies
  int transferErrorStatus = 4;        // first BL_DONE under Fault::TransferError
  int flashErrorStatus = 3;           // second BL_DONE under Fault::FlashWriteError (and a type 1
                                      // first block at address 0 without its header fix)
  int modbusMotorType = 0;       // 0x31 or 0x7E: the running firmware also answers Modbus RTU at runningBaud
                                 // (third-generation and netX90 motors), with that type's register numbers;
                                 // its register telegrams are heard at modbusAddress too, register 1 holds
                                 // its status (bit 30: it can switch to its bootloader; bit 14: type 0x31),
                                 // and the two switch codes to register 0x400F restart it into its
                                 // bootloader, which then listens at runningBaud
  int hardwareRevision = -1;     // info bytes 5 (low) and 6 (high) instead of fpgaKind; -1: not given
  std::uint32_t fullVersion = 0x01020304;  // BL_VERSION reply, least significant byte first
  std::vector<int> fpgaReport = {25, 50, 75, 100};  // BL_FPGA_PROGRESS values after BL_START_APP (versions 50 on)
  std::uint32_t fpgaReportStepMs = 100;             // one report every so often
  std::uint8_t modbusAddress = 254;  // own Modbus slave address; 255 is always answered, 0 heard and not answered
  std::uint32_t modbusGapMs = 20;    // a pause this long inside a Modbus frame makes the listener start over
  std::uint32_t flashTimeMs = 1000;  // from the start of flashing until the progress register shows 1000 per mille
  std::uint32_t moduleResetMs = 300;  // after flashing its application the module restarts and is away this long
  std::uint8_t strayByte = 0x00;      // the byte of Fault::ModbusStrayByte
  // What the flash-progress register reads after a start of flashing, one
  // value per read, the last one repeated; the module then neither goes away
  // nor restarts. Empty: progress over flashTimeMs as modelled.
  std::vector<std::uint32_t> flashProgressReads;
  // Flash jobs of the Modbus slave, bad replies of its flash waits, restarts.
  // The module shows its flash done this long before it restarts: a host
  // must see the done value before the restart to take the flash as done,
  // and one on a loaded machine reads less often than the wire allows.
  std::uint32_t moduleDoneHoldMs = 1000;
  std::uint32_t flashJobsDone = 0;             // flash jobs the progress register counts as taken and finished at first
  std::uint32_t progressFaultAtPerMille = 500;  // where in a flash the progress faults begin to count their occasions
  std::uint32_t modbusLateMs = 1000;           // Fault::ModbusProgressLate, ModbusReplyLate: the answer comes this much later
  std::uint32_t flashRestartAtPerMille = 300;  // Fault::ModbusRestartWhileFlashing: where the flash breaks off ...
  std::uint32_t flashRestartAwayMs = 3000;     // ... and how long the device is away then
  std::size_t modbusMissingPerReply = 126;     // missing chunk numbers one file-status reply lists at most
  std::uint8_t modbusFaultRequest = 0;         // the function code of the requests whose replies the Modbus reply
                                               // faults count (ModbusReply*, ModbusWrongEcho, ModbusBadCrc); 0: all
  std::uint32_t modbusSplitMs = 1000;          // Fault::ModbusReplySplit: the pause inside the reply
  std::uint32_t modbusStaleMs = 500;           // Fault::ModbusProgressStale: how old the value is
  std::uint32_t restartAfterDoneMs = 300;      // Fault::ModbusRestartAfterDone: from the end of the flash to the restart
  std::uint32_t flashHoldAtPerMille = 300;     // Fault::ModbusFlashHolds: where the flash holds ...
  std::uint32_t flashHoldMs = 65000;           // ... and for how long
  bool flashCountsJobs = true;  // false: the flash-progress register shows the per mille alone, its job counters 0
  std::map<int, std::uint32_t> registers;  // initial register values (4 bytes wide)
  // Register telegram reads answered from a list instead (4 bytes wide): the
  // n-th read of the register gives the n-th value, the last one for ever after.
  std::map<int, std::vector<std::uint32_t>> registerReads;
  std::vector<MemoryBlock> memory;         // initial contents of the flash and memory map (0xFF elsewhere)
  std::vector<FaultSwitch> faults;
  // Booter type 7 (ARM and FPGA) and its YMODEM receiver.
  int armBaudIndex = 3;              // ArmBaudTable index the booter moves to on the raw baud announcement
  std::uint32_t armFlashMs = 1000;   // after the ARM image: no frame answered while it is written
  std::uint32_t fpgaProgramMs = 3000;  // the firmware's MAX10 programming, countdown 1000 to 0
  std::int32_t fpgaStallAt = 600;    // where the countdown stops under Fault::FpgaCountdownStall
  bool ymodemStandard = false;       // answer like a standard receiver: 'C' to begin and after block 0's
                                     // ACK, NAK to the first EOT, ACK and 'C' to the second
  std::uint32_t ymodemIdleMs = 10000;  // a reception that hears nothing this long is given up
  std::uint32_t ymodemGapMs = 1000;   // a pause this long inside a YMODEM block loses the block (a receiver
                                      // waits about a second for the next byte of a block)

  // netX road (booter type 6): the three guard words make the module erase
  // and hand the line to the netX's ROM console.
  int netxConsoleBaud = 115200;
  std::uint32_t netxEraseMs = 1500;        // third guard word until the console listens
  std::uint32_t netxResetControl = 0x00000045;  // the netX word at 0x1C000200 before any FILL
  std::uint32_t netxStageLineMs = 20;      // between the second stage's lines
  std::uint32_t netxResetMs = 50;          // netX reset until the firmware listens again

  // Module road (booter type 8).
  bool moduleNeedsReset = true;            // registers 25 and 35 ask for the reset sequence
  std::uint32_t moduleResetSequenceMs = 1500;  // reset sequence until register 51 reads 0
  int moduleResetRepeats = 0;              // register 51 reads -2 this often first, each time until 0x157

  // Where the line, late-answer and noise faults strike, and how.
  std::string netxFaultLine;               // netX line faults count only lines that begin with this text
                                           // (every line when empty); a line is known by it once it has
                                           // reached its length, and its echo is held back until then
  std::size_t netxChangeAt = 0;            // NetxLineChanged: the character that changes (0: the first)...
  char netxChangeTo = '0';                 // ...and what it becomes
  std::map<std::uint32_t, std::uint32_t> netxWords;  // netX words before any FILL (address: value)
  int replyFaultRegister = -1;             // RegisterReplyLate, RegisterReplyNoise: only reads of this register
                                           // (-1: any)...
  int replyFaultWhileRegister = -1;        // ...and only while this register (-1: no condition)...
  std::uint32_t replyFaultWhileBelow = 0;  // ...holds less than this
};

enum class MotorMode : int {
  Firmware,    // running firmware: register telegrams at runningBaud
  Resetting,   // deaf: between an enter command (or BL_START_APP) and the next listener
  Bootloader,  // bootloader: catch pattern and frames
  Ymodem,      // bootloader receiving an image by YMODEM (after BL_LOAD_ARM or BL_LOAD_EPP)
  NetxConsole, // the netX's ROM console (and its second stage) at netxConsoleBaud
};
const char* ModeName(MotorMode mode);

// ---- Records ----

enum class Direction : int { ToMotor, ToProgram };

struct ByteRecord {
  std::uint32_t timeMs = 0;  // clock ms (platform::GetTickCount): taken by the motor, or its last bit sent
  Direction direction = Direction::ToMotor;
  std::uint8_t byte = 0;
  bool garbage = false;      // heard at a rate the listener was not at (or nobody listened), or sent to a program at another rate
  int baud = 0;              // the program's line rate at that moment
  // The program's bytes: the motor's last look before it took the byte that
  // found the line empty, so the byte arrived after this (and by timeMs).
  std::uint32_t notBeforeMs = 0;
};

struct TelegramRecord {
  std::uint32_t timeMs = 0;
  std::uint8_t command = 0;
  Bytes fields;              // without complements; fields[0] is the address
  bool answered = false;     // an answer (or acknowledge) was queued
};

struct FrameRecord {
  std::uint32_t timeMs = 0;
  std::uint8_t first = 0;
  Bytes data;
  bool answered = false;
};

// An image the bootloader received by YMODEM.
struct ReceivedImage {
  std::uint32_t timeMs = 0;  // when the reception began
  std::uint8_t command = 0;  // the frame that began it (BL_LOAD_ARM, BL_LOAD_EPP)
  std::string name;          // from block 0
  std::uint32_t size = 0;    // from block 0
  Bytes data;                // the data blocks, cut to the size once complete
  bool complete = false;     // the closing block has been acknowledged
  int badBlocks = 0;         // blocks refused for a wrong number, complement or CRC
};

// A block write or EPP write the bootloader took in.
struct WriteRecord {
  std::uint32_t timeMs = 0;
  bool epp = false;
  std::uint32_t address = 0;
  std::uint32_t length = 0;  // bytes taken (the block's payload)
  bool stored = false;       // both statuses were 0 and the bytes went into flash (or EPP)
  bool linkTest = false;     // booter type 0's test block (never stored)
  bool unerased = false;     // stored over cells that were not all erased: what it left is both writes ANDed
  Bytes data;                // the payload as it came, so that a write can be told by its content
};

struct EraseRecord {
  std::uint32_t timeMs = 0;
  std::uint8_t area = 0;  // one-byte form: area k is the 64 KiB at k << 16
  bool sectorForm = false;  // two-byte form: a 16 KiB sector of the booter's own flash
  std::uint16_t sector = 0;  // sector s is the 16 KiB at s << 14 (0: the bootloader, 2: the defaults record)
};

struct ModbusRequestRecord {
  std::uint32_t timeMs = 0;
  std::uint8_t address = 0;
  std::uint8_t function = 0;
  Bytes frame;               // the whole request, CRC included
  bool crcOk = false;
  bool answered = false;
};

// How a flash job of the Modbus slave ended, as far as the device knows.
enum class FlashEnd : int {
  NotStarted,  // the start was refused
  Flashing,    // not ended (yet): still running, stalled or hung
  Done,        // flashed whole
  Cut,         // a later announcement of a file cut it
  Restarted,   // the device restarted in its middle (Fault::ModbusRestartWhileFlashing)
};
const char* FlashEndName(FlashEnd end);

// One start of flashing: what the motor had received by then and what it was told.
struct ModbusFileRecord {
  std::uint32_t timeMs = 0;
  int fileType = 0;
  std::uint32_t announcedSize = 0;
  std::uint16_t announcedChunks = 0;
  Bytes file;                              // the chunks in wire-number order
  std::vector<std::uint16_t> chunkLengths;  // their lengths, in the same order
  Bytes startRequest;                      // payload of the start-flashing request
  bool accepted = false;                   // complete and not refused: flashing started
  FlashEnd end = FlashEnd::NotStarted;
  unsigned endPerMille = 0;                // its progress when it ended (or stopped)
  // A read of the flash-progress register was answered once the job had
  // ended as done (for the module: once it was back from its restart): the
  // host watched it to its end.
  bool watchedToEnd = false;
};

struct ModbusWriteRecord {
  std::uint32_t timeMs = 0;
  int reg = 0;
  std::uint32_t value = 0;
  bool whileFlashing = false;  // a flash job of the device was under way when the write came
};

struct ModeChange {
  std::uint32_t timeMs = 0;
  MotorMode mode = MotorMode::Firmware;
  int baud = 0;              // the rate the motor listens at from then on (0 while deaf)
};

// Sparse byte memory; unwritten bytes read 0xFF like erased flash.
class FlashImage {
 public:
  // Sets the bytes as they are: the contents a scenario starts with, or EPP.
  void Write(std::uint32_t address, const Bytes& data);
  // Programs flash as flash takes it: a write can only clear bits, so a cell
  // written again without its erase holds both values ANDed. True when a cell
  // was not erased (0xFF) before.
  bool Program(std::uint32_t address, const Bytes& data);
  Bytes Read(std::uint32_t address, std::uint32_t length) const;
  // Back to 0xFF, as an erase leaves flash.
  void Erase(std::uint32_t address, std::uint32_t length);
  void Clear() { pages_.clear(); }

 private:
  static constexpr std::uint32_t kPage = 4096;
  std::map<std::uint32_t, std::array<std::uint8_t, kPage>> pages_;
};

class SimMotor {
 public:
  explicit SimMotor(Scenario scenario = Scenario{});
  ~SimMotor();
  SimMotor(const SimMotor&) = delete;
  SimMotor& operator=(const SimMotor&) = delete;

  // Creates the pseudo-terminal (first call only) and starts the motor's
  // thread; false when the pair cannot be made. Start after Stop resumes the
  // same line and state.
  bool Start();
  // Ends the thread; returns within a few milliseconds.
  void Stop();
  bool IsStarted() const;
  // The slave side for the program (COM<n>=<path>); empty before Start.
  std::string SlavePath() const;

  // ---- Live changes (any thread) ----
  void SetFault(Fault fault, int count = -1, int skip = 0);
  void ClearFault(Fault fault);
  void ClearFaults();
  // How often the fault has fired since it was set.
  int FaultStrikes(Fault fault) const;
  // Changes the scenario's settings under the motor's lock (so the change must
  // not call back into the motor); the motor's mode, listening rate, registers,
  // memory, faults and records are kept: a new rate or delay counts from the
  // next mode change on. Faults are switched with SetFault.
  void Configure(const std::function<void(Scenario&)>& change);
  void SetRegister(int reg, std::uint32_t value, int width = 4);
  void WriteMemory(std::uint32_t address, const Bytes& data);

  // ---- State ----
  MotorMode Mode() const;
  int ListenBaud() const;  // 0 while deaf
  bool Caught() const;     // the bootloader has been caught (pattern answered or a frame heard)
  std::uint32_t Register(int reg) const;
  std::uint32_t SerialNumber() const { return Register(152); }
  Bytes ReadMemory(std::uint32_t address, std::uint32_t length) const;
  Bytes ReadEpp(std::uint32_t address, std::uint32_t length) const;  // EPP data (0xFF where unwritten)
  Scenario CurrentScenario() const;

  // ---- Records ----
  std::vector<ByteRecord> Log() const;  // in time order (the first 4 Mi bytes of a run)
  Bytes ProgramBytes(bool includeGarbage = true) const;  // what the program sent, in order
  Bytes MotorBytes() const;                              // what the motor sent, in order
  std::vector<TelegramRecord> Telegrams() const;
  std::vector<FrameRecord> Frames() const;
  std::vector<ModeChange> ModeHistory() const;
  std::vector<WriteRecord> Writes() const;
  std::vector<EraseRecord> Erases() const;
  std::vector<std::array<std::uint8_t, 4>> SerialWrites() const;  // data of raw 0xB4 frames, as sent
  std::vector<ReceivedImage> Images() const;  // YMODEM receptions, in order (complete or not)
  std::vector<ModbusRequestRecord> ModbusRequests() const;  // every Modbus frame heard, answered or not
  std::vector<ModbusFileRecord> ModbusFiles() const;        // every start of flashing
  std::vector<ModbusWriteRecord> ModbusWrites() const;      // every register written over Modbus
  std::size_t BytesHeard() const;  // bytes taken off the line from the program, garbage included
  std::size_t BytesSent() const;   // bytes the motor has put on the line
  bool TxIdle() const;             // nothing left to send (and no step waiting behind a reply)
  // ---- netX road ----
  std::vector<std::string> NetxLines() const;  // command lines the console took, without CR and LF
  Bytes NetxMemory(std::uint32_t address, std::uint32_t length) const;  // RAM and registers (0xFF unwritten)
  Bytes NetxFlash() const;                     // what the second stage flashed
  int NetxResets() const;                      // resets through the reset bit at 0x1C000200

  // ---- Module road ----
  std::vector<Bytes> ModuleBlocks() const;     // firmware blocks as received, 128 bytes per frame
  Bytes ModuleInfo() const;                    // the 128 data bytes of the last information frame

  void ClearRecords();  // byte log, telegrams, frames, serial writes, netX lines, Modbus records (not the mode history)
  // One line per byte in time order: "<clock ms> H>M|M>H <hex byte> <baud>[ garbage]"
  // (H>M: from the program to the motor).
  bool DumpLog(const std::string& path) const;

  // ---- Waiting (bounded, clock milliseconds) ----
  bool WaitFor(const std::function<bool(const SimMotor&)>& condition, std::uint32_t timeoutMs) const;
  bool WaitForMode(MotorMode mode, std::uint32_t timeoutMs) const;
  // Until the motor has sent at least n bytes in all and its line is idle.
  bool WaitForMotorBytes(std::size_t n, std::uint32_t timeoutMs) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
