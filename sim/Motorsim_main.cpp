// motorsim: the simulated motor as a program, for end-to-end runs of the
// console program. Prints the slave path of its pseudo-terminal on the first
// line of standard output, then runs until SIGTERM/SIGINT or --seconds.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "loader/shared/Checksums.h"
#include "platform/Clock.h"
#include "platform/Process.h"
#include "sim/Simmotor.h"

namespace {

// Printed as is by --help, followed by the fault list. Only main's parsing loop checks the values,
// so a range stated here holds only where that loop tests it.
const char kUsage[] =
    "usage: motorsim [options]\n"
    "  --boot N              bootloader type 0..8 (default 2)\n"
    "  --hw N                hardware type (default 1)\n"
    "  --booter-version N    info byte 2; also picks the block check word (default 30)\n"
    "  --version-word N      info bytes 0 and 1 (default 0x0102)\n"
    "  --hwid N              info byte 3 (default: the hardware type)\n"
    "  --fpga-kind N         info byte 5 (0x10 MAX10, 0x20 Lattice; default 0)\n"
    "  --fpga-checksum N     info bytes 8 and 9 (default 0)\n"
    "  --serial N            serial number, register 152 (default 12345)\n"
    "  --address N           own telegram address (default 1; 255 is always heard)\n"
    "  --baud N              running firmware rate (default 19200)\n"
    "  --catch-baud N        bootloader's first rate (default: by bootloader type)\n"
    "  --reset-delay MS      enter command to bootloader listening (default 20)\n"
    "  --start-app-delay MS  BL_START_APP to firmware listening (default 0)\n"
    "  --catch-window MS     bootloader not caught in time starts the firmware (default 0: never)\n"
    "  --baud-fallback MS    unconfirmed baud change falls back (default 1000; 0 never)\n"
    "  --reply-delay MS      turn-around before every answer (default 0)\n"
    "  --catch-pairs N       pattern pairs that make the bootloader answer (default 4)\n"
    "  --catch-burst-gap MS  a pause that ends a burst of the pattern (at most one answer per burst; default 50)\n"
    "  --catch-answer once|every  answer the pattern once when caught, then wait for the greeting\n"
    "                        (default), or answer every burst\n"
    "  --no-enter-ack        the firmware resets on the enter command without acknowledging it\n"
    "  --in-bootloader       start in the bootloader, caught, at the catch rate\n"
    "  --set-baud auto|yes|no  whether BL_SET_BAUD is accepted (auto: types 2, 3, 4, 7)\n"
    "  --short-ack N         acknowledge length under the short-ack fault (default 2)\n"
    "  --wrong-ack-byte N    last acknowledge byte under the wrong-ack-byte fault (default 0x12)\n"
    "  --fault-reply-first N first byte of the bootloader replies the reply faults count (default 0: all)\n"
    "  --reply-late MS       how late a reply comes under the reply-late fault (default 1000; also\n"
    "                        netx-echo-late and register-reply-late)\n"
    "  --noise-byte N        the byte sent before a reply under the noise-before-reply fault (default 0x5A;\n"
    "                        also the netX and register noise faults)\n"
    "  --reply-doubled-gap MS  pause before the copy under the reply-doubled fault (default 0: back to back)\n"
    "  --payload-gap MS      a block write's payload that pauses this long is given up (default 0: never)\n"
    "  --defaults-record none|current|legacy  defaults record in flash (current: 0x8000, legacy: 0x3000)\n"
    "  --motor-type N        motor type the defaults record holds (default 0)\n"
    "  --erase-ms MS         time one erase area takes (default 50)\n"
    "  --flash-write-ms MS   programming time between a block's two replies (default 0)\n"
    "  --transfer-error-status N  first write status under the transfer-error fault (default 4)\n"
    "  --flash-error-status N     second write status under the flash-write-error fault (default 3)\n"
    "  --register R=V        initial register value (repeatable)\n"
    "  --modbus TYPE         the running firmware also answers Modbus RTU with the register\n"
    "                        numbers of motor type TYPE (0x31 or 0x7E)\n"
    "  --modbus-address N    own Modbus slave address (default 254; 255 is always answered)\n"
    "  --hw-revision N       info bytes 5 and 6: the bootloader's hardware revision (default: not given)\n"
    "  --full-version N      BL_VERSION reply, least significant byte first (default 0x01020304)\n"
    "  --flash-time MS       start of flashing until it is done (default 1000)\n"
    "  --module-reset MS     the module's restart after flashing its application (default 300)\n"
    "  --progress-fault-at N where in a flash (per mille) the progress faults begin (default 500)\n"
    "  --modbus-late MS      delay of an answer under modbus-progress-late (default 1000)\n"
    "  --flash-restart-at N  per mille where modbus-restart-while-flashing restarts the device (default 300)\n"
    "  --flash-restart-away MS  how long it is away then (default 3000)\n"
    "  --missing-per-reply N missing chunk numbers one file-status reply lists at most (default 126)\n"
    "  --modbus-gap MS       a pause this long inside a Modbus frame makes the listener start over (default 20)\n"
    "  --modbus-fault-request N  the Modbus reply faults count only the replies to function code N (default 0: all)\n"
    "  --modbus-split MS     the pause inside a reply under modbus-reply-split (default 1000)\n"
    "  --modbus-stale MS     how old a value is under modbus-progress-stale (default 500)\n"
    "  --restart-after-done MS  from the read of the done report to the restart under\n"
    "                        modbus-restart-after-done (default 300; away then for --flash-restart-away)\n"
    "  --flash-hold-at N     per mille where a flash holds under modbus-flash-holds (default 300)\n"
    "  --flash-hold MS       and for how long (default 65000)\n"
    "  --memory ADDR=FILE    load a file into the memory map (repeatable)\n"
    "  --arm-baud-index N    booter type 7: ARM rate index the raw announcement moves to (default 3: 115200)\n"
    "  --arm-flash-ms MS     booter type 7: no frame answered this long after the ARM image (default 1000)\n"
    "  --fpga-program-ms MS  booter type 7: MAX10 programming time after the start (default 3000)\n"
    "  --fpga-stall-at N     where the countdown stops under the fpga-stall fault (default 600)\n"
    "  --ymodem-standard     YMODEM answers of a standard receiver ('C', NAK to the first EOT)\n"
    "  --ymodem-idle-ms MS   a YMODEM reception silent this long is given up (default 10000)\n"
    "  --images DIR          write each complete YMODEM image there at the end, under its name\n"
    "  --fault NAME[:COUNT[:SKIP]]  switch a fault on (repeatable); names below\n"
    "  --netx-erase MS       netX module: third guard word to ROM console (default 1500)\n"
    "  --netx-stage-line MS  netX second stage: pause between its lines (default 20)\n"
    "  --netx-reset-word N   netX word at 0x1C000200 before any FILL (default 0x45)\n"
    "  --module-ready        module: no reset sequence needed (registers 25 and 35 clear)\n"
    "  --module-reset-sequence MS  module: reset sequence until register 51 reads 0 (default 1500)\n"
    "  --module-repeats N    module: register 51 reads -2 this often first (default 0)\n"
    "  --netx-word A=V       netX word at address A before any FILL (repeatable)\n"
    "  --netx-fault-line TEXT  netX line faults count only lines that begin with TEXT\n"
    "  --netx-change-at N    netx-line-changed: the character that changes (default 0)\n"
    "  --netx-change-to C    netx-line-changed: what it becomes (default 0)\n"
    "  --reply-fault-register N    register-reply-*: only reads of register N\n"
    "  --reply-fault-while R<V     register-reply-*: only while register R holds less than V\n"
    "  --save-netx-flash FILE      at the end: what the netX second stage flashed\n"
    "  --save-netx-memory A:L=FILE at the end: L bytes of netX memory from address A\n"
    "  --save-module FILE          at the end: the module firmware blocks as received, in order\n"
    "  --save-module-info FILE     at the end: the module's information frame data\n"
    "  --save-modbus-files FILE    at the end: one line per Modbus start of flashing: file type,\n"
    "                              announced size, bytes received, their CRC-16/MODBUS (hex), accepted\n"
    "                              (0/1), how the flash ended, its per mille then, watched to its end (0/1)\n"
    "  --save-modbus-writes FILE   at the end: one line per register written over Modbus: clock ms,\n"
    "                              register, value (hex), written while a flash job ran (0/1)\n"
    "  --log FILE            write the byte log there at the end\n"
    "  --link PATH           also make PATH a symbolic link to the slave path; removing the link\n"
    "                        ends motorsim\n"
    "  --seconds N           end after N wall-clock seconds (default: run until a signal)\n"
    "  --quiet-exit MS       end once the line has been quiet for MS clock ms (from the start on)\n"
    "The clock speed-up FLASHWRIGHT_CLOCK_SCALE applies to the motor's pacing and delays.\n";

// The fault names, from the motor's own table so that the list never drifts.
void PrintFaultNames() {
  // Continuation lines start with seven spaces, the width of "Faults:", so every wrapped name
  // lines up under the first one.
  std::string line = "Faults:";
  // Walks each index below sim::Fault::Count and casts it to a Fault. A fault added to the motor's
  // table shows up here without any change to this file.
  for (int i = 0; i < static_cast<int>(sim::Fault::Count); ++i) {
    const std::string name = sim::FaultName(static_cast<sim::Fault>(i));
    // The width test runs before appending, and it counts the separating space. A line of 75
    // characters plus a three-letter name gives 75+1+3 = 79, which is over 78, so the line is
    // printed and a new one begun. The first name after "Faults:" is always appended, however long
    // it is.
    if (line.size() + 1 + name.size() > 78) {
      std::puts(line.c_str());
      line = "       ";
    }
    line += " " + name;
  }
  // Prints the last, partly filled line. With no faults at all, the output is just "Faults:".
  std::puts(line.c_str());
}

// Uses base 0, so "26", "0x1A" and "032" all give 26, and a sign is allowed. The whole text must
// be consumed, so "12ms" fails. Empty text is turned away first, because strtoll would stop at
// once on the terminator, and the end test would then take "" for a valid 0.
bool ParseLong(const std::string& text, long long& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  out = std::strtoll(text.c_str(), &end, 0);
  return end != nullptr && *end == '\0';
}

// Refuses negatives and anything above T's maximum. For a std::uint8_t target, "255" passes and
// "256" or "-1" fails. The comparison goes through unsigned long long, so the check also holds for
// signed T. On failure, out is left untouched.
template <typename T>
bool ParseInto(const std::string& text, T& out) {
  long long v = 0;
  if (!ParseLong(text, v) || v < 0) return false;
  if (static_cast<unsigned long long>(v) > static_cast<unsigned long long>(std::numeric_limits<T>::max())) return false;
  out = static_cast<T>(v);
  return true;
}

// Reads NAME[:COUNT[:SKIP]]. "reply-late:3:2" gives count 3 and skip 2. A bare name or "name:"
// keeps count -1 and skip 0. "name::2" fails, because the count text is empty. COUNT may be
// negative, but SKIP may not.
bool ParseFault(const std::string& spec, sim::FaultSwitch& out) {
  std::string name = spec;
  std::string rest;
  const std::size_t colon = spec.find(':');
  if (colon != std::string::npos) {
    name = spec.substr(0, colon);
    rest = spec.substr(colon + 1);
  }
  // The name is checked against the motor's own table before any number is read, so a misspelt
  // fault fails even when its numbers are fine.
  if (!sim::ParseFaultName(name, out.fault)) return false;
  out.count = -1;
  out.skip = 0;
  if (rest.empty()) return true;
  std::string countText = rest;
  std::string skipText;
  const std::size_t colon2 = rest.find(':');
  if (colon2 != std::string::npos) {
    countText = rest.substr(0, colon2);
    skipText = rest.substr(colon2 + 1);
  }
  long long v = 0;
  if (!ParseLong(countText, v)) return false;
  out.count = static_cast<int>(v);
  if (!skipText.empty()) {
    if (!ParseLong(skipText, v) || v < 0) return false;
    out.skip = static_cast<int>(v);
  }
  return true;
}

// Splits at the first '=', so "5=a=b" gives "5" and "a=b". Both sides must be non-empty, which
// turns away "=7" and "5=".
bool SplitPair(const std::string& text, std::string& left, std::string& right) {
  const std::size_t eq = text.find('=');
  if (eq == std::string::npos) return false;
  left = text.substr(0, eq);
  right = text.substr(eq + 1);
  return !left.empty() && !right.empty();
}

// Exit code 2 marks a bad command line. main returns 1 for failures at run time: no
// pseudo-terminal, or an output file that could not be written.
int Fail(const std::string& message) {
  std::fprintf(stderr, "motorsim: %s (motorsim --help lists the options)\n", message.c_str());
  return 2;
}

}  // namespace

// Builds a Scenario from the options, starts the motor and prints its slave path. It then waits
// for a stop condition and, only after stopping the motor, writes each requested output file.
int main(int argc, char** argv) {
  sim::Scenario sc;
  std::string logPath;
  std::string linkPath;
  std::string imagesDir;
  std::string netxFlashPath, moduleBlocksPath, moduleInfoPath, modbusFilesPath, modbusWritesPath;
  // One --save-netx-memory request: a range of netX memory and the file that receives it at the
  // end.
  struct MemorySave {
    std::uint32_t address = 0;
    std::uint32_t length = 0;
    std::string path;
  };
  std::vector<MemorySave> netxMemorySaves;
  // Zero in either of these means the limit is off: with seconds 0 the run lasts until a signal,
  // and with quietExitMs 0 quiet is never checked.
  long long seconds = 0;
  std::uint32_t quietExitMs = 0;

  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument as this option's value and moves i past it, so the loop does not
    // read the value again as an option. It returns false when no argument is left.
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    std::string v;
    bool ok = true;
    // Options that take no value are matched before value(v) is tried, so they never swallow the
    // argument that follows them.
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      PrintFaultNames();
      return 0;
    } else if (a == "--no-enter-ack") {
      sc.ackEnter = false;
    } else if (a == "--in-bootloader") {
      sc.startInBootloader = true;
    } else if (a == "--ymodem-standard") {
      sc.ymodemStandard = true;
    } else if (a == "--module-ready") {
      sc.moduleNeedsReset = false;
    } else if (!value(v)) {
      return Fail("missing value or unknown option: " + a);
    } else if (a == "--boot") {
      // Each parsed value is then range-checked. A value that parses but fails the range check
      // (--boot 9, say) leaves the field written, but the run ends at the ok test below anyway.
      ok = ParseInto(v, sc.bootloaderType) && sc.bootloaderType <= 8;
    } else if (a == "--hw") {
      ok = ParseInto(v, sc.hardwareType);
    } else if (a == "--booter-version") {
      ok = ParseInto(v, sc.booterVersion) && sc.booterVersion <= 255;
    } else if (a == "--version-word") {
      ok = ParseInto(v, sc.versionWord);
    } else if (a == "--hwid") {
      ok = ParseInto(v, sc.hardwareId) && sc.hardwareId <= 255;
    } else if (a == "--fpga-kind") {
      ok = ParseInto(v, sc.fpgaKind);
    } else if (a == "--fpga-checksum") {
      ok = ParseInto(v, sc.fpgaChecksum);
    } else if (a == "--serial") {
      ok = ParseInto(v, sc.serialNumber);
    } else if (a == "--address") {
      ok = ParseInto(v, sc.address);
    } else if (a == "--baud") {
      ok = ParseInto(v, sc.runningBaud) && sc.runningBaud > 0;
    } else if (a == "--catch-baud") {
      ok = ParseInto(v, sc.catchBaud);
    } else if (a == "--reset-delay") {
      ok = ParseInto(v, sc.resetDelayMs);
    } else if (a == "--start-app-delay") {
      ok = ParseInto(v, sc.startAppDelayMs);
    } else if (a == "--catch-window") {
      ok = ParseInto(v, sc.catchWindowMs);
    } else if (a == "--baud-fallback") {
      ok = ParseInto(v, sc.baudFallbackMs);
    } else if (a == "--reply-delay") {
      ok = ParseInto(v, sc.replyDelayMs);
    } else if (a == "--fault-reply-first") {
      ok = ParseInto(v, sc.faultReplyFirst);
    } else if (a == "--reply-late") {
      ok = ParseInto(v, sc.replyLateMs);
    } else if (a == "--noise-byte") {
      ok = ParseInto(v, sc.noiseByte);
    } else if (a == "--reply-doubled-gap") {
      ok = ParseInto(v, sc.replyDoubledGapMs);
    } else if (a == "--payload-gap") {
      ok = ParseInto(v, sc.payloadGapMs);
    } else if (a == "--catch-pairs") {
      ok = ParseInto(v, sc.catchPairs) && sc.catchPairs > 0;
    } else if (a == "--catch-burst-gap") {
      ok = ParseInto(v, sc.catchBurstGapMs);
    } else if (a == "--catch-answer") {
      if (v == "once") {
        sc.catchAnswer = sim::CatchAnswer::OnceThenHello;
      } else if (v == "every") {
        sc.catchAnswer = sim::CatchAnswer::EveryBurst;
      } else {
        ok = false;
      }
    } else if (a == "--set-baud") {
      // -1 stands for auto, 1 for yes and 0 for no. Any other word makes ok false.
      if (v == "auto") {
        sc.acceptSetBaud = -1;
      } else if (v == "yes") {
        sc.acceptSetBaud = 1;
      } else if (v == "no") {
        sc.acceptSetBaud = 0;
      } else {
        ok = false;
      }
    } else if (a == "--modbus") {
      // Only the two motor types named in the help text are accepted. Any other number fails, even
      // when it parses.
      ok = ParseInto(v, sc.modbusMotorType) && (sc.modbusMotorType == 0x31 || sc.modbusMotorType == 0x7E);
    } else if (a == "--modbus-address") {
      // Address 0 is turned away, and values above the field's type maximum fail inside ParseInto.
      ok = ParseInto(v, sc.modbusAddress) && sc.modbusAddress != 0;
    } else if (a == "--hw-revision") {
      ok = ParseInto(v, sc.hardwareRevision) && sc.hardwareRevision <= 0xFFFF;
    } else if (a == "--full-version") {
      ok = ParseInto(v, sc.fullVersion);
    } else if (a == "--flash-time") {
      ok = ParseInto(v, sc.flashTimeMs);
    } else if (a == "--module-reset") {
      ok = ParseInto(v, sc.moduleResetMs);
    } else if (a == "--progress-fault-at") {
      ok = ParseInto(v, sc.progressFaultAtPerMille) && sc.progressFaultAtPerMille <= 1000;
    } else if (a == "--modbus-late") {
      ok = ParseInto(v, sc.modbusLateMs);
    } else if (a == "--flash-restart-at") {
      ok = ParseInto(v, sc.flashRestartAtPerMille) && sc.flashRestartAtPerMille <= 1000;
    } else if (a == "--flash-restart-away") {
      ok = ParseInto(v, sc.flashRestartAwayMs);
    } else if (a == "--modbus-gap") {
      ok = ParseInto(v, sc.modbusGapMs) && sc.modbusGapMs > 0;
    } else if (a == "--modbus-fault-request") {
      ok = ParseInto(v, sc.modbusFaultRequest);
    } else if (a == "--modbus-split") {
      ok = ParseInto(v, sc.modbusSplitMs);
    } else if (a == "--modbus-stale") {
      ok = ParseInto(v, sc.modbusStaleMs);
    } else if (a == "--restart-after-done") {
      ok = ParseInto(v, sc.restartAfterDoneMs);
    } else if (a == "--flash-hold-at") {
      ok = ParseInto(v, sc.flashHoldAtPerMille) && sc.flashHoldAtPerMille <= 1000;
    } else if (a == "--flash-hold") {
      ok = ParseInto(v, sc.flashHoldMs);
    } else if (a == "--missing-per-reply") {
      ok = ParseInto(v, sc.modbusMissingPerReply) && sc.modbusMissingPerReply > 0;
    } else if (a == "--short-ack") {
      ok = ParseInto(v, sc.shortAckLength) && sc.shortAckLength <= 2;
    } else if (a == "--wrong-ack-byte") {
      ok = ParseInto(v, sc.wrongAckByte);
    } else if (a == "--defaults-record") {
      if (v == "none") {
        sc.defaultsRecord = sim::DefaultsRecordKind::None;
      } else if (v == "current") {
        sc.defaultsRecord = sim::DefaultsRecordKind::Current;
      } else if (v == "legacy") {
        sc.defaultsRecord = sim::DefaultsRecordKind::Legacy;
      } else {
        ok = false;
      }
    } else if (a == "--motor-type") {
      ok = ParseInto(v, sc.motorType);
    } else if (a == "--erase-ms") {
      ok = ParseInto(v, sc.eraseMs);
    } else if (a == "--flash-write-ms") {
      ok = ParseInto(v, sc.flashWriteMs);
    } else if (a == "--transfer-error-status") {
      ok = ParseInto(v, sc.transferErrorStatus) && sc.transferErrorStatus <= 255;
    } else if (a == "--flash-error-status") {
      ok = ParseInto(v, sc.flashErrorStatus) && sc.flashErrorStatus <= 255;
    } else if (a == "--register") {
      std::string r, val;
      int reg = 0;
      std::uint32_t value32 = 0;
      ok = SplitPair(v, r, val) && ParseInto(r, reg) && reg <= 255 && ParseInto(val, value32);
      if (ok) sc.registers[reg] = value32;
    } else if (a == "--memory") {
      std::string addr, file;
      sim::MemoryBlock block;
      ok = SplitPair(v, addr, file) && ParseInto(addr, block.address);
      if (ok) {
        std::ifstream in(file, std::ios::binary);
        if (!in) return Fail("cannot read " + file);
        block.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        sc.memory.push_back(std::move(block));
      }
    } else if (a == "--fault") {
      sim::FaultSwitch f;
      ok = ParseFault(v, f);
      if (ok) sc.faults.push_back(f);
    } else if (a == "--arm-baud-index") {
      ok = ParseInto(v, sc.armBaudIndex) && sc.armBaudIndex <= 6;
    } else if (a == "--arm-flash-ms") {
      ok = ParseInto(v, sc.armFlashMs);
    } else if (a == "--fpga-program-ms") {
      ok = ParseInto(v, sc.fpgaProgramMs);
    } else if (a == "--fpga-stall-at") {
      ok = ParseInto(v, sc.fpgaStallAt) && sc.fpgaStallAt <= 1000;
    } else if (a == "--ymodem-idle-ms") {
      ok = ParseInto(v, sc.ymodemIdleMs);
    } else if (a == "--images") {
      imagesDir = v;
    } else if (a == "--netx-erase") {
      ok = ParseInto(v, sc.netxEraseMs);
    } else if (a == "--netx-stage-line") {
      ok = ParseInto(v, sc.netxStageLineMs);
    } else if (a == "--netx-reset-word") {
      ok = ParseInto(v, sc.netxResetControl);
    } else if (a == "--netx-word") {
      std::string addr, val;
      std::uint32_t address = 0, word = 0;
      ok = SplitPair(v, addr, val) && ParseInto(addr, address) && ParseInto(val, word);
      if (ok) sc.netxWords[address] = word;
    } else if (a == "--netx-fault-line") {
      sc.netxFaultLine = v;
    } else if (a == "--netx-change-at") {
      ok = ParseInto(v, sc.netxChangeAt);
    } else if (a == "--netx-change-to") {
      // The replacement must be exactly one character. An empty text or a longer one fails.
      ok = v.size() == 1;
      if (ok) sc.netxChangeTo = v[0];
    } else if (a == "--reply-fault-register") {
      ok = ParseInto(v, sc.replyFaultRegister) && sc.replyFaultRegister <= 255;
    } else if (a == "--reply-fault-while") {
      // Splits at the first '<'. "51<3" sets register 51 and limit 3. An empty side fails, because
      // ParseLong turns away empty text.
      const std::size_t lt = v.find('<');
      ok = lt != std::string::npos && ParseInto(v.substr(0, lt), sc.replyFaultWhileRegister) &&
           sc.replyFaultWhileRegister <= 255 && ParseInto(v.substr(lt + 1), sc.replyFaultWhileBelow);
    } else if (a == "--module-reset-sequence") {
      ok = ParseInto(v, sc.moduleResetSequenceMs);
    } else if (a == "--module-repeats") {
      ok = ParseInto(v, sc.moduleResetRepeats);
    } else if (a == "--save-netx-flash") {
      netxFlashPath = v;
    } else if (a == "--save-netx-memory") {
      // Takes A:L=FILE, where the first colon must lie before the '='. With "0x1000:256=dump.bin",
      // the range is "0x1000:256", the colon at 6 is under its length of 10, and the result is
      // address 0x1000, length 256. A colon found only in the file name fails.
      std::string range, file, addr, len;
      MemorySave save;
      const std::size_t colon = v.find(':');
      ok = SplitPair(v, range, file) && colon != std::string::npos && colon < range.size();
      if (ok) {
        addr = range.substr(0, colon);
        len = range.substr(colon + 1);
        // The length is capped at 64 MiB (64u << 20 = 67108864 bytes).
        ok = ParseInto(addr, save.address) && ParseInto(len, save.length) && save.length <= (64u << 20);
      }
      if (ok) {
        save.path = file;
        netxMemorySaves.push_back(save);
      }
    } else if (a == "--save-module") {
      moduleBlocksPath = v;
    } else if (a == "--save-module-info") {
      moduleInfoPath = v;
    } else if (a == "--save-modbus-files") {
      modbusFilesPath = v;
    } else if (a == "--save-modbus-writes") {
      modbusWritesPath = v;
    } else if (a == "--log") {
      logPath = v;
    } else if (a == "--link") {
      linkPath = v;
    } else if (a == "--quiet-exit") {
      ok = ParseInto(v, quietExitMs) && quietExitMs > 0;
    } else if (a == "--seconds") {
      // Parsed with ParseLong, not ParseInto, so any non-negative long long is taken. Zero keeps
      // the run going until a signal.
      ok = ParseLong(v, seconds) && seconds >= 0;
    } else {
      return Fail("unknown option: " + a);
    }
    // Any branch that set ok to false ends the run here with code 2, naming both the option and
    // its value.
    if (!ok) return Fail("bad value for " + a + ": " + v);
  }

  // Installed before the motor starts and before the wait loop. That loop's StopRequested test is
  // what lets a SIGTERM or SIGINT still reach the output saves after it.
  platform::CatchStopSignals();

  sim::SimMotor motor(sc);
  // A failed start returns 1 before anything is printed on standard output, so a reader waiting
  // for the first line sees the stream end instead.
  if (!motor.Start()) {
    std::fprintf(stderr, "motorsim: cannot create a pseudo-terminal\n");
    return 1;
  }
  const std::string path = motor.SlavePath();
  // Whatever sits at the link path is removed first, because create_symlink fails on an existing
  // path. A failed link is only reported here, but the loop below then finds no link and ends at
  // once.
  if (!linkPath.empty()) {
    std::error_code ec;
    std::filesystem::remove(linkPath, ec);
    std::filesystem::create_symlink(path, linkPath, ec);
    if (ec) std::fprintf(stderr, "motorsim: cannot link %s: %s\n", linkPath.c_str(), ec.message().c_str());
  }
  // Standard output to a pipe is fully buffered. The flush makes the path line reach the parent
  // process right away, not when the program exits.
  std::printf("%s\n", path.c_str());
  std::fflush(stdout);

  // Three stop conditions are checked every 10 ms, besides a requested stop: the --seconds limit
  // on the steady clock, a missing link, and the quiet limit on platform::GetTickCount.
  const auto start = std::chrono::steady_clock::now();
  std::size_t traffic = 0;
  // The quiet timer starts at startup, so it counts from the start on. With --quiet-exit 500 and
  // no traffic ever, the run ends about 500 clock ms in.
  std::uint32_t lastTraffic = platform::GetTickCount();
  while (!platform::StopRequested()) {
    if (seconds > 0 && std::chrono::steady_clock::now() - start >= std::chrono::seconds(seconds)) break;
    if (!linkPath.empty()) {
      std::error_code ec;
      // Removing the link ends the run. An error while checking also counts as no link.
      if (!std::filesystem::is_symlink(linkPath, ec)) break;
    }
    if (quietExitMs > 0) {
      // Counts bytes in both directions as one total. Any change restarts the quiet timer, and the
      // unsigned subtraction below stays right across a wrap of the tick count.
      const std::size_t now = motor.BytesHeard() + motor.BytesSent();
      if (now != traffic) {
        traffic = now;
        lastTraffic = platform::GetTickCount();
      } else if (platform::GetTickCount() - lastTraffic >= quietExitMs) {
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // Every output is written only after Stop. A failed write sets the exit code to 1 but does not
  // skip the outputs that follow it.
  motor.Stop();
  int rc = 0;
  if (!logPath.empty() && !motor.DumpLog(logPath)) {
    std::fprintf(stderr, "motorsim: cannot write %s\n", logPath.c_str());
    rc = 1;
  }
  // Only complete images are written. An existing file of the same name is overwritten.
  if (!imagesDir.empty()) {
    for (const sim::ReceivedImage& image : motor.Images()) {
      // Only a plain file name from block 0 is written, and only inside the folder.
      if (!image.complete || image.name.empty() || image.name.find('/') != std::string::npos || image.name == "." ||
          image.name == "..") {
        continue;
      }
      std::ofstream out(std::filesystem::path(imagesDir) / image.name, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(image.data.data()), static_cast<std::streamsize>(image.data.size()));
      if (!out) {
        std::fprintf(stderr, "motorsim: cannot write %s into %s\n", image.name.c_str(), imagesDir.c_str());
        rc = 1;
      }
    }
  }
  // An empty path means that output was not requested. Otherwise the file is truncated and
  // rewritten, so even an empty result leaves an empty file behind.
  auto save = [&rc](const std::string& file, const sim::Bytes& bytes) {
    if (file.empty()) return;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      std::fprintf(stderr, "motorsim: cannot write %s\n", file.c_str());
      rc = 1;
    }
  };
  save(netxFlashPath, motor.NetxFlash());
  for (const MemorySave& m : netxMemorySaves) save(m.path, motor.NetxMemory(m.address, m.length));
  if (!moduleBlocksPath.empty()) {
    sim::Bytes all;
    // The module blocks are joined in the order received, with no separators or lengths between
    // them.
    for (const sim::Bytes& b : motor.ModuleBlocks()) all.insert(all.end(), b.begin(), b.end());
    save(moduleBlocksPath, all);
  }
  save(moduleInfoPath, motor.ModuleInfo());
  if (!modbusFilesPath.empty()) {
    std::string lines;
    for (const sim::ModbusFileRecord& f : motor.ModbusFiles()) {
      char line[160];
      // Each line gives: file type, announced size, bytes received, the CRC-16/MODBUS of those
      // bytes as four hex digits, accepted as 0 or 1, the end's name, the per mille at the end,
      // and watched-to-end as 0 or 1.
      std::snprintf(line, sizeof line, "%d %u %zu %04X %d %s %u %d\n", f.fileType, f.announcedSize, f.file.size(),
                    Crc16Modbus(f.file.data(), f.file.size()), f.accepted ? 1 : 0, sim::FlashEndName(f.end),
                    f.endPerMille, f.watchedToEnd ? 1 : 0);
      lines += line;
    }
    save(modbusFilesPath, sim::Bytes(lines.begin(), lines.end()));
  }
  if (!modbusWritesPath.empty()) {
    std::string lines;
    for (const sim::ModbusWriteRecord& w : motor.ModbusWrites()) {
      char line[80];
      // Each line gives: clock ms, register in decimal, value as eight hex digits, and 1 when
      // written while a flash job ran.
      std::snprintf(line, sizeof line, "%u %d %08X %d\n", w.timeMs, w.reg, w.value, w.whileFlashing ? 1 : 0);
      lines += line;
    }
    save(modbusWritesPath, sim::Bytes(lines.begin(), lines.end()));
  }
  // The link is removed at the end, and a link that is already gone is ignored through the error
  // code.
  if (!linkPath.empty()) {
    std::error_code ec;
    std::filesystem::remove(linkPath, ec);
  }
  // Returns 0 when every requested output was written, and 1 when any of them failed.
  return rc;
}
