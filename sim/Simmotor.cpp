/*
 * Assembles the simulated motor: a MotorCore shared by every protocol role, which is registered
 * per mode, and a worker thread that steps the core. Each public SimMotor method takes the same
 * mutex as the worker, so tests read and change state between steps. Start must run before any
 * bytes are exchanged, and Stop joins the thread. FlashImage keeps flash as sparse pages that read
 * 0xFF where nothing was written. The fault table maps faults to command-line names in both
 * directions.
 */
#include "sim/Simmotor.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "platform/Clock.h"
#include "platform/Thread.h"
#include "sim/Simarmfpga.h"
#include "sim/Simbootloader.h"
#include "sim/Simcore.h"
#include "sim/Simfirmware.h"
#include "sim/Simymodem.h"
#include "sim/Simmodbus.h"
#include "sim/Simmodule.h"
#include "sim/Simnetx.h"

namespace sim {

namespace {

struct FaultInfo {
  Fault fault;
  const char* name;
};
// FaultName and ParseFaultName search this table linearly. A fault left out is named "?" and
// cannot be parsed, and with duplicate names the first entry wins.
constexpr FaultInfo kFaultNames[] = {
    {Fault::Silent, "silent"},
    {Fault::WrongFirstByte, "wrong-first-byte"},
    {Fault::BadFrameChecksum, "bad-checksum"},
    {Fault::BadComplement, "bad-complement"},
    {Fault::WrongEndSync, "wrong-end-sync"},
    {Fault::ShortAck, "short-ack"},
    {Fault::WrongAckByte, "wrong-ack-byte"},
    {Fault::RefuseModuleCommand, "refuse-module"},
    {Fault::RefuseEnter, "refuse-enter"},
    {Fault::NeverAnswerCatch, "no-catch-answer"},
    {Fault::CatchAnswerLate, "catch-answer-late"},
    {Fault::CorruptCheckWord, "bad-check-word"},
    {Fault::DropFrame, "drop-frame"},
    {Fault::ShortSerialReply, "short-serial-reply"},
    {Fault::ReadReplyLength6, "read-length-6"},
    {Fault::SerialSilent, "serial-silent"},
    {Fault::SerialLate, "serial-late"},
    {Fault::HangUp, "hang-up"},
    {Fault::YmodemNak, "ymodem-nak"},
    {Fault::YmodemSilent, "ymodem-silent"},
    {Fault::NoArmPrepare, "no-arm-prepare"},
    {Fault::ArmBaudIgnored, "arm-baud-ignored"},
    {Fault::FpgaChecksumMismatch, "fpga-checksum"},
    {Fault::FpgaCountdownStall, "fpga-stall"},
    {Fault::RefuseErase, "refuse-erase"},
    {Fault::EraseNoDone, "erase-no-done"},
    {Fault::EraseFails, "erase-fails"},
    {Fault::EraseNoAck, "erase-no-ack"},
    {Fault::NoWriteReply, "no-write-reply"},
    {Fault::TransferError, "transfer-error"},
    {Fault::FlashWriteError, "flash-write-error"},
    {Fault::LinkTestFails, "link-test-fails"},
    {Fault::NetxWrongEcho, "netx-wrong-echo"},
    {Fault::NetxBadDump, "netx-bad-dump"},
    {Fault::NetxLoadChatter, "netx-load-chatter"},
    {Fault::NetxLoadRefused, "netx-load-refused"},
    {Fault::NetxStageError, "netx-stage-error"},
    {Fault::NetxStageSilent, "netx-stage-silent"},
    {Fault::NetxBadProgress, "netx-bad-progress"},
    {Fault::ModuleResetStuck, "module-reset-stuck"},
    {Fault::ModuleFrameRefused, "module-frame-refused"},
    {Fault::ModuleResultZero, "module-result-zero"},
    {Fault::ModbusDropChunk, "modbus-drop-chunk"},
    {Fault::ModbusBadCrc, "modbus-bad-crc"},
    {Fault::ModbusRefuseInitiate, "modbus-refuse-initiate"},
    {Fault::ModbusBadFileStatus, "modbus-bad-file-status"},
    {Fault::ModbusRefuseFlashing, "modbus-refuse-flashing"},
    {Fault::ModbusStalledFlashing, "modbus-stalled-flashing"},
    {Fault::ModbusDeviceLocked, "modbus-device-locked"},
    {Fault::ModbusWrongEcho, "modbus-wrong-echo"},
    {Fault::ModbusException, "modbus-exception"},
    {Fault::ModbusNeverBack, "modbus-never-back"},
    {Fault::ModbusStrayByte, "modbus-stray-byte"},
    {Fault::StatusNoBootSwitch, "status-no-boot-switch"},
    {Fault::ModbusRefuseBootSwitch, "modbus-refuse-boot-switch"},
    {Fault::InfoSilent, "info-silent"},
    {Fault::VersionSilent, "version-silent"},
    {Fault::FpgaReportStuck, "fpga-report-stuck"},
    {Fault::FpgaReportBroken, "fpga-report-broken"},
    {Fault::ModbusFlashingHangs, "modbus-flashing-hangs"},
    {Fault::ModbusDropOut, "modbus-drop-out"},
    {Fault::CorruptStore, "corrupt-store"},
    {Fault::BlockReplyRepeated, "block-reply-repeated"},
    {Fault::StaleReadBack, "stale-read-back"},
    {Fault::CustomSilent, "custom-silent"},
    {Fault::ReplyLate, "reply-late"},
    {Fault::ReplyLost, "reply-lost"},
    {Fault::ReplyDoubled, "reply-doubled"},
    {Fault::NoiseBeforeReply, "noise-before-reply"},
    {Fault::ReplyBadChecksum, "reply-bad-checksum"},
    {Fault::ModbusProgressBadCrc, "modbus-progress-bad-crc"},
    {Fault::ModbusProgressLate, "modbus-progress-late"},
    {Fault::ModbusRestartWhileFlashing, "modbus-restart-while-flashing"},
    {Fault::ModbusFlashingException, "modbus-flashing-exception"},
    {Fault::ModbusFileStatusBadCrc, "modbus-file-status-bad-crc"},
    {Fault::ModbusFileStatusSilent, "modbus-file-status-silent"},
    {Fault::ModbusReplyLost, "modbus-reply-lost"},
    {Fault::ModbusReplyLate, "modbus-reply-late"},
    {Fault::ModbusReplySplit, "modbus-reply-split"},
    {Fault::ModbusReplyDamaged, "modbus-reply-damaged"},
    {Fault::ModbusReplyNoise, "modbus-reply-noise"},
    {Fault::ModbusProgressStale, "modbus-progress-stale"},
    {Fault::ModbusSilentWhileFlashing, "modbus-silent-while-flashing"},
    {Fault::ModbusRestartAfterDone, "modbus-restart-after-done"},
    {Fault::ModbusFlashHolds, "modbus-flash-holds"},
    {Fault::RegisterReplyForeign, "register-reply-foreign"},
    {Fault::WriteAckLost, "write-ack-lost"},
    {Fault::PayloadBytesLost, "payload-bytes-lost"},
    {Fault::PayloadByteChanged, "payload-byte-changed"},
    {Fault::NoiseBeforePayload, "noise-before-payload"},
    {Fault::EraseEndOutOfTurn, "erase-end-out-of-turn"},
    {Fault::NetxLineChanged, "netx-line-changed"},
    {Fault::NetxEchoLate, "netx-echo-late"},
    {Fault::NetxEchoNoise, "netx-echo-noise"},
    {Fault::NetxKnockLost, "netx-knock-lost"},
    {Fault::NetxFinalNoise, "netx-final-noise"},
    {Fault::RegisterReplyLate, "register-reply-late"},
    {Fault::RegisterReplyNoise, "register-reply-noise"},
    {Fault::DiesAtWriteHeader, "dies-at-write-header"},
    {Fault::DiesAtFrame, "dies-at-frame"},
};

}  // namespace

const char* FlashEndName(FlashEnd end) {
  switch (end) {
    case FlashEnd::NotStarted: return "not-started";
    case FlashEnd::Flashing: return "flashing";
    case FlashEnd::Done: return "done";
    case FlashEnd::Cut: return "cut";
    case FlashEnd::Restarted: return "restarted";
  }
  // Reached only for a value outside the listed enumerators.
  return "?";
}

const char* FaultName(Fault fault) {
  for (const FaultInfo& f : kFaultNames) {
    if (f.fault == fault) return f.name;
  }
  return "?";
}

// The match is exact and case-sensitive. On failure fault is left as it was.
bool ParseFaultName(const std::string& name, Fault& fault) {
  for (const FaultInfo& f : kFaultNames) {
    if (name == f.name) {
      fault = f.fault;
      return true;
    }
  }
  return false;
}

const char* ModeName(MotorMode mode) {
  switch (mode) {
    case MotorMode::Firmware: return "firmware";
    case MotorMode::Resetting: return "resetting";
    case MotorMode::Bootloader: return "bootloader";
    case MotorMode::Ymodem: return "ymodem";
    case MotorMode::NetxConsole: return "netx-console";
  }
  return "?";
}

// ---- FlashImage ----

void FlashImage::Write(std::uint32_t address, const Bytes& data) {
  // Pages are created on first write and filled with 0xFF, the erased value, so untouched bytes of
  // a new page still read as erased.
  for (std::size_t i = 0; i < data.size(); ++i) {
    const std::uint32_t a = address + static_cast<std::uint32_t>(i);
    auto it = pages_.find(a / kPage);
    if (it == pages_.end()) {
      std::array<std::uint8_t, kPage> page;
      page.fill(0xFF);
      it = pages_.emplace(a / kPage, page).first;
    }
    it->second[a % kPage] = data[i];
  }
}

// Programming can only clear bits, so each byte becomes old AND new. It returns true when any
// target byte was not 0xFF beforehand. For example, old 0xF0 and data 0x3C store 0x30 and return
// true.
bool FlashImage::Program(std::uint32_t address, const Bytes& data) {
  const Bytes before = Read(address, static_cast<std::uint32_t>(data.size()));
  Bytes after(data.size());
  bool unerased = false;
  for (std::size_t i = 0; i < data.size(); ++i) {
    unerased = unerased || before[i] != 0xFF;
    after[i] = static_cast<std::uint8_t>(before[i] & data[i]);
  }
  Write(address, after);
  return unerased;
}

void FlashImage::Erase(std::uint32_t address, std::uint32_t length) {
  // The end is kept in 64 bits, so an address near the top plus a length does not wrap below the
  // start.
  const std::uint64_t end = static_cast<std::uint64_t>(address) + length;
  for (std::uint64_t a = address; a < end;) {
    const std::uint32_t page = static_cast<std::uint32_t>(a / kPage);
    const std::uint64_t pageEnd = static_cast<std::uint64_t>(page + 1) * kPage;
    auto it = pages_.find(page);
    if (it != pages_.end()) {
      // A page covered completely is dropped, which reads as 0xFF. A partly covered page is set to
      // 0xFF only over the range, and absent pages need nothing.
      if (a % kPage == 0 && pageEnd <= end) {
        pages_.erase(it);
      } else {
        for (std::uint64_t b = a; b < std::min(end, pageEnd); ++b) it->second[b % kPage] = 0xFF;
      }
    }
    // Stepping to the next page boundary aligns every pass after the first.
    a = pageEnd;
  }
}

Bytes FlashImage::Read(std::uint32_t address, std::uint32_t length) const {
  // Bytes on pages never written stay 0xFF.
  Bytes out(length, 0xFF);
  for (std::uint32_t i = 0; i < length; ++i) {
    const std::uint32_t a = address + i;
    auto it = pages_.find(a / kPage);
    if (it != pages_.end()) out[i] = it->second[a % kPage];
  }
  return out;
}

// ---- The motor ----

struct SimMotor::Impl {
  // Runs Impl::Run on its own thread. The destructor stops the thread before the Impl reference
  // can go away.
  class Worker final : public platform::TThread {
   public:
    explicit Worker(Impl& impl) : impl_(impl) {}
    ~Worker() override { StopThread(); }

   protected:
    void Execute() override { impl_.Run(*this); }

   private:
    Impl& impl_;
  };

  // Members are built in declaration order, so core exists before any role that keeps a reference
  // to it. Ymodem and armFpga also get the bootloader role, and armFpga gets ymodem.
  explicit Impl(Scenario s)
      : core(std::move(s)),
        modbus(core),
        firmware(core),
        bootloader(core),
        ymodem(core, bootloader),
        armFpga(core, bootloader, ymodem),
        module(core),
        netx(core) {
    // The Modbus slave hears each byte first, so that the telegram listeners
    // know which bytes are a Modbus frame's. The module hears a telegram
    // before the firmware answers it (it keeps its registers up to date); the
    // netX hands the line to its console only after the firmware's
    // acknowledge.
    core.AddRole(MotorMode::Firmware, modbus);
    core.AddRole(MotorMode::Firmware, module);
    core.AddRole(MotorMode::Firmware, firmware);
    core.AddRole(MotorMode::Firmware, netx);
    // In bootloader mode the bootloader hears each byte before the ARM/FPGA role.
    core.AddRole(MotorMode::Bootloader, bootloader);
    core.AddRole(MotorMode::Ymodem, ymodem);
    core.AddRole(MotorMode::Bootloader, armFpga);
    // The netX role is registered in two modes, so it hears firmware telegrams and also owns the
    // line once in its console mode.
    core.AddRole(MotorMode::NetxConsole, netx);
  }

  // Each pass steps the core under the lock with the current time. The wait happens outside the
  // lock, so test-thread calls are not held up.
  void Run(Worker& self) {
    while (!self.Terminated()) {
      bool idle = false;
      {
        std::lock_guard<std::mutex> guard(lock);
        core.Step(NowNs());
        idle = core.Idle();
      }
      if (core.hungUp) {
        platform::Sleep(1);
      } else if (idle) {
        // Nothing to send: sleep in poll until the program writes, or for one
        // clock millisecond (never less than a real one), which keeps timers
        // and seen pauses close to the clock.
        core.line.Port().WaitReadable(1);
      } else {
        // Bytes still queued: a short sleep lets the next Step send them on time.
        platform::Sleep(1);
      }
    }
    // Pending output is flushed once the thread is told to end.
    std::lock_guard<std::mutex> guard(lock);
    core.line.Flush();
  }

  mutable std::mutex lock;
  MotorCore core;
  ModbusRole modbus;
  FirmwareRole firmware;
  BootloaderRole bootloader;
  YmodemRole ymodem;
  ArmFpgaRole armFpga;
  ModuleRole module;
  NetxRole netx;
  std::unique_ptr<Worker> worker;
};

// Only builds the state; no port is opened and no thread runs until Start.
SimMotor::SimMotor(Scenario scenario) : impl_(std::make_unique<Impl>(std::move(scenario))) {}

SimMotor::~SimMotor() {
  // Stopped first, so the worker is no longer using the port when it closes.
  Stop();
  impl_->core.line.Port().Close();
}

bool SimMotor::Start() {
  {
    std::lock_guard<std::mutex> guard(impl_->lock);
    // A second Start is a no-op that reports success.
    if (impl_->worker) return true;
    if (!impl_->core.line.Port().IsOpen()) {
      // The port opens at listenBaud when positive, otherwise at the scenario's running baud.
      // hungUp is cleared only when the port is newly opened.
      const int baud = impl_->core.listenBaud > 0 ? impl_->core.listenBaud : impl_->core.sc.runningBaud;
      if (!impl_->core.line.Port().Create(baud)) return false;
      impl_->core.hungUp = false;
    }
    impl_->core.line.Restart(NowNs());
    impl_->worker = std::make_unique<Impl::Worker>(*impl_);
    // If the thread cannot start, the worker is dropped, so IsStarted stays false and Start may be
    // tried again.
    try {
      impl_->worker->Start();
    } catch (...) {
      impl_->worker.reset();
      return false;
    }
  }
  return true;
}

void SimMotor::Stop() {
  std::unique_ptr<Impl::Worker> worker;
  {
    std::lock_guard<std::mutex> guard(impl_->lock);
    // The worker is taken out under the lock but joined without it, because Run needs the lock to
    // finish its pass; joining while holding it would deadlock. A second Stop finds nothing and
    // returns.
    worker = std::move(impl_->worker);
  }
  if (!worker) return;
  worker->Terminate();
  worker->WaitFor();
}

bool SimMotor::IsStarted() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->worker != nullptr;
}

std::string SimMotor::SlavePath() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->core.line.Port().SlavePath();
}

void SimMotor::SetFault(Fault fault, int count, int skip) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->core.SetFault(fault, count, skip);
}

void SimMotor::ClearFault(Fault fault) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->core.ClearFault(fault);
}

void SimMotor::ClearFaults() {
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->core.faults.fill(MotorCore::FaultState{});
}

int SimMotor::FaultStrikes(Fault fault) const {
  const int i = static_cast<int>(fault);
  // An index outside the fault range gives 0 without touching the lock.
  if (i < 0 || i >= static_cast<int>(Fault::Count)) return 0;
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->core.faults[static_cast<std::size_t>(i)].strikes;
}

// The change runs under the non-recursive lock, so it must not call other SimMotor methods.
void SimMotor::Configure(const std::function<void(Scenario&)>& change) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  change(impl_->core.sc);
}

void SimMotor::SetRegister(int reg, std::uint32_t value, int width) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->core.regs[reg] = MotorCore::Register{value, width};
}

void SimMotor::WriteMemory(std::uint32_t address, const Bytes& data) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->core.flash.Write(address, data);
}

MotorMode SimMotor::Mode() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->core.mode;
}

int SimMotor::ListenBaud() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->core.listenBaud;
}

bool SimMotor::Caught() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  // Caught counts only while the motor is in bootloader mode.
  return impl_->core.mode == MotorMode::Bootloader && impl_->core.caught;
}

std::uint32_t SimMotor::Register(int reg) const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  auto it = impl_->core.regs.find(reg);
  // An unset register reads 0.
  return it == impl_->core.regs.end() ? 0 : it->second.value;
}

Bytes SimMotor::ReadMemory(std::uint32_t address, std::uint32_t length) const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->core.flash.Read(address, length);
}

Scenario SimMotor::CurrentScenario() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->core.sc;
}

std::vector<ByteRecord> SimMotor::Log() const {
  std::vector<ByteRecord> copy;
  {
    std::lock_guard<std::mutex> guard(impl_->lock);
    copy = impl_->core.line.LogRecords();
  }
  // Records are copied under the lock and sorted outside it. Comparing by the signed 32-bit
  // difference keeps order across a wrap of the millisecond counter: a=0xFFFFFFF0 and b=0x10 give
  // -32, so a comes first. Stable sorting keeps records of one millisecond in logged order.
  std::stable_sort(copy.begin(), copy.end(),
                   [](const ByteRecord& a, const ByteRecord& b) { return static_cast<std::int32_t>(a.timeMs - b.timeMs) < 0; });
  return copy;
}

Bytes SimMotor::ProgramBytes(bool includeGarbage) const {
  Bytes out;
  std::lock_guard<std::mutex> guard(impl_->lock);
  for (const ByteRecord& r : impl_->core.line.LogRecords()) {
    // Host-to-motor bytes only; those marked garbage are left out unless asked for.
    if (r.direction == Direction::ToMotor && (includeGarbage || !r.garbage)) out.push_back(r.byte);
  }
  return out;
}

Bytes SimMotor::MotorBytes() const {
  Bytes out;
  std::lock_guard<std::mutex> guard(impl_->lock);
  for (const ByteRecord& r : impl_->core.line.LogRecords()) {
    // Motor-to-host bytes in logged order.
    if (r.direction == Direction::ToProgram) out.push_back(r.byte);
  }
  return out;
}

std::vector<TelegramRecord> SimMotor::Telegrams() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->core.telegramLog;
}

std::vector<FrameRecord> SimMotor::Frames() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->core.frameLog;
}

Bytes SimMotor::ReadEpp(std::uint32_t address, std::uint32_t length) const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->core.epp.Read(address, length);
}

std::vector<WriteRecord> SimMotor::Writes() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->core.writeLog;
}

std::vector<EraseRecord> SimMotor::Erases() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->core.eraseLog;
}

std::vector<ModeChange> SimMotor::ModeHistory() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->core.modes;
}

std::vector<std::array<std::uint8_t, 4>> SimMotor::SerialWrites() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->core.serialWrites;
}

std::vector<ReceivedImage> SimMotor::Images() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->core.images;
}

std::vector<ModbusRequestRecord> SimMotor::ModbusRequests() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->modbus.Requests();
}

std::vector<ModbusFileRecord> SimMotor::ModbusFiles() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->modbus.Files();
}

std::vector<ModbusWriteRecord> SimMotor::ModbusWrites() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->modbus.Writes();
}

std::size_t SimMotor::BytesHeard() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->core.line.bytesHeard;
}

std::size_t SimMotor::BytesSent() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->core.line.bytesSent;
}

bool SimMotor::TxIdle() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->core.line.TxEmpty();
}

std::vector<std::string> SimMotor::NetxLines() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->netx.lines;
}

Bytes SimMotor::NetxMemory(std::uint32_t address, std::uint32_t length) const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->netx.memory.Read(address, length);
}

Bytes SimMotor::NetxFlash() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->netx.flash;
}

int SimMotor::NetxResets() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->netx.resets;
}

std::vector<Bytes> SimMotor::ModuleBlocks() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->module.blocks;
}

Bytes SimMotor::ModuleInfo() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->module.info;
}

// Only logs are cleared. Flash, registers, received images, mode history, module blocks and netX
// flash and reset count are kept.
void SimMotor::ClearRecords() {
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->netx.lines.clear();
  impl_->core.line.LogRecords().clear();
  impl_->core.telegramLog.clear();
  impl_->core.frameLog.clear();
  impl_->core.serialWrites.clear();
  impl_->core.writeLog.clear();
  impl_->core.eraseLog.clear();
  // The Modbus role clears its own request, file and write records.
  impl_->modbus.ClearRecords();
}

bool SimMotor::DumpLog(const std::string& path) const {
  // Log takes the lock itself, so none is held here while writing the file.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  for (const ByteRecord& r : Log()) {
    char line[96];
    // One line per byte: time, direction, hex byte, baud and an optional garbage mark, such as
    // "1234 H>M 5A 115200".
    std::snprintf(line, sizeof line, "%u %s %02X %d%s\n", r.timeMs, r.direction == Direction::ToMotor ? "H>M" : "M>H",
                  static_cast<unsigned>(r.byte), r.baud, r.garbage ? " garbage" : "");
    out << line;
  }
  // False also when any write to the stream failed.
  return static_cast<bool>(out);
}

// Polls once per millisecond. The condition runs without the lock, so it must use the locking
// accessors. Unsigned tick subtraction stays correct across a counter wrap.
bool SimMotor::WaitFor(const std::function<bool(const SimMotor&)>& condition, std::uint32_t timeoutMs) const {
  const std::uint32_t start = platform::GetTickCount();
  for (;;) {
    if (condition(*this)) return true;
    // The condition is checked once more at the deadline, so a state reached just then still
    // counts.
    if (platform::GetTickCount() - start >= timeoutMs) return condition(*this);
    platform::Sleep(1);
  }
}

bool SimMotor::WaitForMode(MotorMode mode, std::uint32_t timeoutMs) const {
  return WaitFor([mode](const SimMotor& m) { return m.Mode() == mode; }, timeoutMs);
}

bool SimMotor::WaitForMotorBytes(std::size_t n, std::uint32_t timeoutMs) const {
  return WaitFor(
      [this, n](const SimMotor&) {
        std::lock_guard<std::mutex> guard(impl_->lock);
        // Counting sent bytes is not enough: the transmit queue must also be empty before the
        // bytes have really left.
        return impl_->core.line.bytesSent >= n && impl_->core.line.TxEmpty();
      },
      timeoutMs);
}

}  // namespace sim
