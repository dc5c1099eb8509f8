/*
 * Runs a Modbus slave for the simulated motor's firmware. Bytes arrive one at a time through Hear,
 * which uses pauses and the motor's own answers to split them into request frames. OnFrame applies
 * address and CRC checks and the configured faults, then Handle dispatches each request. Register
 * reads and writes go through the core's register map, except for progress registers, whose value
 * is computed from the running flash job. The file-transfer requests collect chunks, and
 * StartFlashing starts a timed job that Settle, Deaf and ProgressValue later judge lazily at each
 * request's time.
 */
#include "sim/Simmodbus.h"

#include <algorithm>

#include "loader/shared/Checksums.h"
#include "modbus/Common_defines.h"

namespace sim {

namespace {

using namespace modbusif;

// Exception codes of a Modbus slave.
constexpr std::uint8_t EX_ILLEGAL_ADDRESS = 0x02;
constexpr std::uint8_t EX_DEVICE_FAILURE = 0x04;

// Statuses of the file-transfer replies.
constexpr std::uint8_t ST_OK = 0;
// ST_REFUSED answers a refused announcement; ST_INCOMPLETE answers a start request that was not
// accepted, for whatever reason.
constexpr std::uint8_t ST_REFUSED = 5;
constexpr std::uint8_t ST_BAD_FILE = 2;
constexpr std::uint8_t ST_NO_TRANSFER = 3;
constexpr std::uint8_t ST_TOO_LONG = 4;
constexpr std::uint8_t ST_INCOMPLETE = 1;

// The longest payload of a file-transfer request the slave takes.
constexpr std::uint32_t kMaxPayload = 2048;
// Missing numbers per status reply: its byte count is one byte.
constexpr std::size_t kMaxMissingPerReply = 126;

// Takes bits 4 to 15 of a progress value: 0x3E80 shifted right by 4 gives 0x3E8, which is 1000.
std::uint32_t PerMilleOf(std::uint32_t value) { return (value >> 4) & 0xFFFu; }

// Big-endian: the byte at `at` is the high byte. Get32 builds its value from two such words, the
// high word first.
std::uint16_t Get16(const Bytes& f, std::size_t at) { return static_cast<std::uint16_t>(f[at] << 8 | f[at + 1]); }
std::uint32_t Get32(const Bytes& f, std::size_t at) { return static_cast<std::uint32_t>(Get16(f, at)) << 16 | Get16(f, at + 2); }
// Writes big-endian, so the high byte comes first. Put32 writes the high word first. Register
// values inside a read reply use the opposite word order.
void Put16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFFu));
  out.push_back(static_cast<std::uint8_t>(v & 0xFFu));
}
void Put32(Bytes& out, std::uint32_t v) {
  Put16(out, v >> 16);
  Put16(out, v & 0xFFFFu);
}

bool IsFileTransfer(std::uint8_t function) {
  return function == FC_INITIATE_FILE_TRANSFER || function == FC_TRANSFER_DATA || function == FC_GET_FILE_STATUS ||
         function == FC_START_FLASHING;
}

}  // namespace

// The CRC is appended low byte first, which is the order ModbusCrcOk checks.
Bytes ModbusFrame(std::uint8_t address, std::uint8_t function, const Bytes& body) {
  Bytes f;
  f.reserve(body.size() + 4);
  f.push_back(address);
  f.push_back(function);
  for (std::uint8_t b : body) f.push_back(b);
  const std::uint16_t crc = Crc16Modbus(f.data(), f.size());
  f.push_back(static_cast<std::uint8_t>(crc & 0xFFu));
  f.push_back(static_cast<std::uint8_t>(crc >> 8));
  return f;
}

bool ModbusCrcOk(const Bytes& frame) {
  // Address, function and two CRC bytes are the least a frame can hold.
  if (frame.size() < 4) return false;
  const std::uint16_t crc = Crc16Modbus(frame.data(), frame.size() - 2);
  return frame[frame.size() - 2] == (crc & 0xFFu) && frame[frame.size() - 1] == (crc >> 8);
}

// Returns 0 while too few bytes are in to know the length, -1 for a function this slave does not
// take or an oversized payload, and otherwise the full frame length, CRC included.
int ModbusRequestLength(const Bytes& head) {
  if (head.size() < 2) return 0;
  const std::uint8_t function = head[1];
  // Address, function, a 2-byte start, a 2-byte quantity and the CRC make 8 bytes.
  if (function == FC_READ_HOLDING_REGISTERS) return 8;
  // Byte 6 is the data byte count, so 7 header bytes plus the data plus 2 CRC bytes give 9 +
  // count.
  if (function == FC_WRITE_MULTIPLE_REGISTERS) return head.size() < 7 ? 0 : 9 + head[6];
  if (IsFileTransfer(function)) {
    if (head.size() < 4) return 0;
    const std::uint32_t length = Get16(head, 2);
    // Address, function, the 2-byte length, the payload and the CRC give 6 + length. A length of
    // 2048 gives 2054; 2049 is refused.
    return length > kMaxPayload ? -1 : static_cast<int>(6 + length);
  }
  return -1;
}

// Job counts start from the jobs the scenario says are already done, so progress values carry on
// from earlier runs.
ModbusRole::ModbusRole(MotorCore& core) : m_(core) {
  taken_ = m_.sc.flashJobsDone;
  finished_ = m_.sc.flashJobsDone;
  const int type = m_.sc.modbusMotorType;
  // A motor type of 0 means there is no Modbus slave at all; Hear ignores every byte in that case.
  if (type == 0) return;
  // The registers the download and the switch to the bootloader touch exist from the start.
  for (int reg : {CommandRegister(type), StatusRegister(type), BOOT_SWITCH_REGISTER}) {
    if (m_.regs.find(reg) == m_.regs.end()) m_.regs[reg] = MotorCore::Register{0, 4};
  }
  if (m_.regs.find(TELEGRAM_STATUS_REGISTER) == m_.regs.end()) {
    const std::uint32_t status = STATUS_BOOT_SWITCH | (type == MOTOR_TYPE_ALT ? STATUS_ALT_MOTOR : 0u);
    m_.regs[TELEGRAM_STATUS_REGISTER] = MotorCore::Register{status, 4};
  }
}

void ModbusRole::Reset() {
  frame_.clear();
  waitForGap_ = false;
  m_.modbusHeard = false;
}

void ModbusRole::ClearRecords() {
  requests_.clear();
  files_.clear();
  writes_.clear();
  jobRecord_ = false;
}

// Reports the spells of a flash job when the device hears nothing: the restart after a read done
// report, a restart mid-flash, and a module reset. The module-reset spell runs from awayFromNs_
// until backAtNs_, or forever when the device never comes back. A stalled or hanging job never
// goes deaf that way.
bool ModbusRole::Deaf(std::uint64_t t) const {
  if (!flashing_) return false;
  if (doneRestartSet_ && t >= doneRestartNs_ && t < doneRestartBackNs_) return true;
  if (restarts_) return t >= restartAtNs_ && t < restartBackNs_;
  if (stalled_ || hangs_ || !moduleResets_ || t < awayFromNs_) return false;
  return neverBack_ || t < backAtNs_;
}

void ModbusRole::SetJobEnd(FlashEnd end, unsigned perMille) {
  jobEnd_ = end;
  if (!jobRecord_ || jobIndex_ >= files_.size()) return;
  files_[jobIndex_].end = end;
  files_[jobIndex_].endPerMille = perMille;
}

unsigned ModbusRole::PerMilleAt(std::uint64_t t) const {
  std::uint32_t value = 0;
  ReadValue(FLASH_PROGRESS_REGISTER_RM4, t, value);
  return PerMilleOf(value);
}

// Job ends are not timed events; they are fixed here at the time of the next request. A restart
// mid-flash ends the job at restartAtNs_, and an ordinary job ends once jobNs_ has passed.
void ModbusRole::Settle(std::uint64_t t) {
  if (!flashing_ || jobEnd_ != FlashEnd::Flashing) return;
  if (restarts_) {
    if (t >= restartAtNs_) SetJobEnd(FlashEnd::Restarted, m_.sc.flashRestartAtPerMille);
    return;
  }
  if (!stalled_ && !hangs_ && t >= flashStartNs_ + jobNs_) SetJobEnd(FlashEnd::Done, 1000);
}

// Progress is linear over flashTimeMs, with an optional pause. For example, with 10000 ms, a hold
// at 500 per mille and a 2000 ms hold, 6 s elapsed gives 500, 8 s gives (8-2)/10 = 600, and 12 s
// reaches 1000.
unsigned ModbusRole::ModelledPerMille(std::uint64_t elapsedNs) const {
  const std::uint64_t flashNs = MsToNs(m_.sc.flashTimeMs);
  if (flashNs == 0) return 1000;
  if (holds_) {
    const std::uint64_t holdAtNs = flashNs * m_.sc.flashHoldAtPerMille / 1000u;
    const std::uint64_t holdNs = MsToNs(m_.sc.flashHoldMs);
    if (elapsedNs >= holdAtNs + holdNs) {
      elapsedNs -= holdNs;
    } else if (elapsedNs >= holdAtNs) {
      elapsedNs = holdAtNs;
    }
  }
  return static_cast<unsigned>(std::min<std::uint64_t>(elapsedNs * 1000u / flashNs, 1000u));
}

void ModbusRole::Hear(std::uint8_t b, std::uint64_t t, std::uint64_t quietNs) {
  // The flag is cleared on every byte and set again below only once a function code is in. A byte
  // that ends no frame of ours therefore leaves it false.
  m_.modbusHeard = false;
  if (m_.sc.modbusMotorType == 0) return;
  if (Deaf(t)) {
    Reset();
    return;
  }
  // A pause inside a frame ends it, and so does an answer of the motor (to a
  // telegram, say): the listener starts over with this byte.
  const bool answeredSince = m_.line.bytesSent != sentAtLastByte_;
  // Comparing the motor's sent-byte count with its value at the previous byte shows whether the
  // motor spoke in between.
  sentAtLastByte_ = m_.line.bytesSent;
  if (quietNs >= MsToNs(m_.sc.modbusGapMs) || answeredSince) {
    frame_.clear();
    waitForGap_ = false;
  }
  // After a byte that fits no request, everything is skipped until the next gap or motor answer.
  if (waitForGap_) return;
  frame_.push_back(b);
  const int length = ModbusRequestLength(frame_);
  if (length < 0) {
    // Not a request of ours: the rest of this burst is someone else's.
    frame_.clear();
    waitForGap_ = true;
    return;
  }
  // From its function code on, the bytes are this frame's, not a telegram's.
  m_.modbusHeard = frame_.size() >= 2;
  // Length 0 means the header is not yet complete enough to know the frame's length.
  if (length == 0 || frame_.size() < static_cast<std::size_t>(length)) return;
  Bytes frame;
  frame.swap(frame_);
  OnFrame(frame, t);
}

void ModbusRole::OnFrame(const Bytes& frame, std::uint64_t t) {
  // Settle runs first, so every later check sees the job's state at this request's time.
  Settle(t);
  progressFaultRead_ = false;
  ModbusRequestRecord record{ToMs(t), frame[0], frame[1], frame, ModbusCrcOk(frame), false};
  const std::uint8_t address = frame[0];
  // Address 0 is a broadcast: it is handled but never answered, as checked further below.
  const bool ours = address == m_.sc.modbusAddress || address == ANY_SLAVE_ADDRESS || address == 0;
  // Each of these early returns still records the request, unanswered, so requests_ holds every
  // complete frame heard.
  if (!record.crcOk || !ours || m_.HungUp() || m_.Fires(Fault::Silent)) {
    requests_.push_back(record);
    return;
  }
  if (frame[1] == FC_TRANSFER_DATA && m_.Fires(Fault::ModbusDropChunk)) {
    requests_.push_back(record);
    return;
  }
  if (frame[1] == FC_GET_FILE_STATUS && m_.Fires(Fault::ModbusFileStatusSilent)) {
    requests_.push_back(record);
    return;
  }
  // After a drop-out, transfer, status and start requests go unheard until some other request,
  // such as a new announcement, arrives.
  if (droppedOut_) {
    if (frame[1] == FC_TRANSFER_DATA || frame[1] == FC_GET_FILE_STATUS || frame[1] == FC_START_FLASHING) {
      requests_.push_back(record);
      return;
    }
    droppedOut_ = false;
  }
  Bytes reply;
  // Transfer data never gets a reply, so the exception fault skips it.
  if (frame[1] != FC_TRANSFER_DATA && m_.Fires(Fault::ModbusException)) {
    reply = Exception(frame[1], EX_DEVICE_FAILURE);
  } else {
    reply = Handle(frame, t);
  }
  // Requests to address 0 are heard by every slave and answered by none; a
  // device silent as it flashes hears and acts, and answers nothing.
  const bool silent = flashing_ && silentWhile_ && t >= silentFromNs_ && t < silentUntilNs_;
  if (!reply.empty() && address != 0 && !silent) SendReply(std::move(reply), frame[1], t, record);
  // The switch is scheduled through After, after the reply has been queued, so the reply goes out
  // before the reset.
  if (switchToBoot_) {
    switchToBoot_ = false;
    // The firmware restarts once its answer is out; its bootloader greets
    // at the rate the firmware ran at.
    m_.After(t, [this](std::uint64_t at) {
      m_.ResetInto(MotorMode::Bootloader, m_.sc.resetDelayMs, at, m_.sc.runningBaud);
    });
  }
  requests_.push_back(record);
}

void ModbusRole::SendReply(Bytes reply, std::uint8_t function, std::uint64_t t, ModbusRequestRecord& record) {
  // A fault request of 0 applies the faults to every function; otherwise they apply only to the
  // named one.
  const bool selected = m_.sc.modbusFaultRequest == 0 || function == m_.sc.modbusFaultRequest;
  if (selected && m_.Fires(Fault::ModbusWrongEcho)) {
    // Answers as a neighbouring slave: address 1 becomes 2, and any other address drops by one.
    // The CRC is recomputed, so the frame is valid but from the wrong slave.
    reply[0] = static_cast<std::uint8_t>(reply[0] == 1 ? 2 : reply[0] - 1);
    const std::uint16_t crc = Crc16Modbus(reply.data(), reply.size() - 2);
    reply[reply.size() - 2] = static_cast<std::uint8_t>(crc & 0xFFu);
    reply[reply.size() - 1] = static_cast<std::uint8_t>(crc >> 8);
  }
  if (selected && m_.Fires(Fault::ModbusBadCrc)) reply.back() = static_cast<std::uint8_t>(reply.back() + 1);
  if (function == FC_GET_FILE_STATUS && m_.Fires(Fault::ModbusFileStatusBadCrc)) {
    reply.back() = static_cast<std::uint8_t>(reply.back() + 1);
  }
  // Flips a bit in byte 4 without fixing the CRC, so the CRC check catches the damage.
  if (selected && reply.size() > 4 && m_.Fires(Fault::ModbusReplyDamaged)) reply[4] ^= 0x01u;
  std::uint64_t lateNs = 0;
  // Set by ReadRegisters only when the read touched progress at or beyond progressFaultAtPerMille.
  if (progressFaultRead_) {
    if (m_.Fires(Fault::ModbusProgressBadCrc)) reply.back() = static_cast<std::uint8_t>(reply.back() + 1);
    if (m_.Fires(Fault::ModbusProgressLate)) lateNs = MsToNs(m_.sc.modbusLateMs);
  }
  // The stray byte is sent once, ahead of the first reply after the module is back.
  if (strayPending_ && t >= backAtNs_) {
    // The module's line came up with a glitch while it restarted; the
    // byte waits ahead of its first answer.
    reply.insert(reply.begin(), m_.sc.strayByte);
    strayPending_ = false;
  }
  if (selected && m_.Fires(Fault::ModbusReplyNoise)) reply.insert(reply.begin(), m_.sc.noiseByte);
  if (selected && m_.Fires(Fault::ModbusReplyLate)) lateNs += MsToNs(m_.sc.modbusLateMs);
  // A lost reply returns before record.answered is set.
  if (selected && m_.Fires(Fault::ModbusReplyLost)) return;
  if (selected && m_.Fires(Fault::ModbusReplySplit)) {
    // For example, an 8-byte reply goes out as 4 bytes, then 4 more bytes modbusSplitMs later,
    // both after any late delay.
    const std::size_t half = reply.size() / 2;
    m_.Send(Bytes(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(half)), t + lateNs);
    m_.Send(Bytes(reply.begin() + static_cast<std::ptrdiff_t>(half), reply.end()),
            t + lateNs + MsToNs(m_.sc.modbusSplitMs));
  } else {
    m_.Send(reply, t + lateNs);
  }
  record.answered = true;
}

Bytes ModbusRole::Handle(const Bytes& frame, std::uint64_t t) {
  switch (frame[1]) {
    case FC_READ_HOLDING_REGISTERS: return ReadRegisters(frame, t);
    case FC_WRITE_MULTIPLE_REGISTERS: return WriteRegisters(frame, t);
    case FC_INITIATE_FILE_TRANSFER: return Initiate(frame, t);
    // Data chunks are taken silently; the sender learns what is missing through the file status
    // request.
    case FC_TRANSFER_DATA: TransferData(frame); return {};
    case FC_GET_FILE_STATUS: return FileStatus();
    case FC_START_FLASHING: return StartFlashing(frame, t);
    default: return {};
  }
}

Bytes ModbusRole::Reply(std::uint8_t function, const Bytes& body) const {
  return ModbusFrame(m_.sc.modbusAddress, function, body);
}

Bytes ModbusRole::Exception(std::uint8_t function, std::uint8_t code) const {
  return Reply(static_cast<std::uint8_t>(function | FC_EXCEPTION_FLAG), Bytes{code});
}

bool ModbusRole::IsProgressRegister(int reg) const {
  return reg == FlashProgressRegister(MOTOR_TYPE_ALT) || reg == FlashProgressRegister(MOTOR_TYPE_STD);
}

bool ModbusRole::ReadValue(int reg, std::uint64_t t, std::uint32_t& value) const {
  if (IsProgressRegister(reg)) {
    value = ProgressValue(t);
    // A device that counts no flash jobs shows the per mille alone.
    if (!m_.sc.flashCountsJobs) value &= 0xFFFFu;
    return true;
  }
  auto it = m_.regs.find(reg);
  if (it == m_.regs.end()) return false;
  value = it->second.value;
  return true;
}

std::uint32_t ModbusRole::ProgressValue(std::uint64_t t) const {
  // Back from a restart in the middle of flashing, or after it, the device
  // knows nothing of it.
  if (flashing_ && ((restarts_ && t >= restartAtNs_) || (doneRestartSet_ && t >= doneRestartNs_))) return 0;
  if (flashing_ && scripted_) {
    const std::vector<std::uint32_t>& reads = m_.sc.flashProgressReads;
    // Each read takes the next scripted value, and the last value repeats once the script runs
    // out.
    return reads[std::min(scriptNext_, reads.size() - 1)];
  }
  if (!flashing_) return FlashProgressValue(finished_ > 0 ? 1000 : 0, finished_, taken_);
  const std::uint64_t elapsed = t > flashStartNs_ ? t - flashStartNs_ : 0;
  const std::uint64_t flashNs = MsToNs(m_.sc.flashTimeMs);
  if (stalled_) return FlashProgressValue(0, finished_, taken_);
  // A hanging job freezes at 500 per mille once half the flash time has passed.
  if (hangs_ && elapsed * 2 >= flashNs) return FlashProgressValue(500, finished_, taken_);
  if (elapsed >= jobNs_) {
    // A module that has restarted after flashing knows nothing of it.
    return moduleResets_ && t >= backAtNs_ ? 0u : FlashProgressValue(1000, taken_, taken_);
  }
  return FlashProgressValue(ModelledPerMille(elapsed), finished_, taken_);
}

Bytes ModbusRole::ReadRegisters(const Bytes& frame, std::uint64_t t) {
  const std::uint16_t first = Get16(frame, 2);
  const std::uint16_t quantity = Get16(frame, 4);
  // Exception 3 is Modbus's illegal data value. The limit of 125 keeps the byte count, 2 × 125 =
  // 250, within one byte.
  if (quantity == 0 || quantity > 125) return Exception(frame[1], 0x03);
  Bytes body{static_cast<std::uint8_t>(2 * quantity)};
  bool readsProgress = false;
  for (std::uint32_t i = first; i < static_cast<std::uint32_t>(first) + quantity; ++i) {
    // The word address halved gives the register, so word 10 and word 11 both belong to register
    // 5.
    readsProgress = readsProgress || IsProgressRegister(static_cast<int>(i / 2));
  }
  // A stale answer: the values as they were a while ago (not before the start).
  std::uint64_t at = t;
  if (readsProgress && flashing_ && !scripted_ && jobEnd_ == FlashEnd::Flashing &&
      PerMilleAt(t) >= m_.sc.progressFaultAtPerMille && m_.Fires(Fault::ModbusProgressStale)) {
    // Goes back modbusStaleMs, but never past the job's start. For example, 300 ms into the job
    // with 1000 ms stale, the values are read at the start.
    at = t - std::min(MsToNs(m_.sc.modbusStaleMs), t - flashStartNs_);
  }
  bool progressRead = false;
  for (std::uint32_t i = first; i < static_cast<std::uint32_t>(first) + quantity; ++i) {
    std::uint32_t value = 0;
    if (!ReadValue(static_cast<int>(i / 2), at, value)) return Exception(frame[1], EX_ILLEGAL_ADDRESS);
    progressRead = progressRead || IsProgressRegister(static_cast<int>(i / 2));
    // Each register is two 16-bit words, the low word first.
    Put16(body, (i % 2 == 0) ? (value & 0xFFFFu) : (value >> 16));
  }
  if (progressRead && flashing_) {
    if (jobEnd_ == FlashEnd::Flashing) {
      // Uses the true time t, not the stale one, to decide whether progress faults may hit this
      // reply.
      progressFaultRead_ = PerMilleAt(t) >= m_.sc.progressFaultAtPerMille;
    } else if (jobEnd_ == FlashEnd::Done && (!moduleResets_ || t >= backAtNs_)) {
      if (jobRecord_ && jobIndex_ < files_.size()) files_[jobIndex_].watchedToEnd = true;
      if (restartsAfterDone_ && !doneRestartSet_) {
        // Its done report has been read: it restarts a moment later.
        doneRestartSet_ = true;
        doneRestartNs_ = t + MsToNs(m_.sc.restartAfterDoneMs);
        doneRestartBackNs_ = doneRestartNs_ + MsToNs(m_.sc.flashRestartAwayMs);
      }
    }
  }
  // A scripted progress register moves on once per request that read it.
  if (progressRead && flashing_ && scripted_) ++scriptNext_;
  return Reply(frame[1], body);
}

Bytes ModbusRole::WriteRegisters(const Bytes& frame, std::uint64_t t) {
  const std::uint16_t first = Get16(frame, 2);
  const std::uint16_t quantity = Get16(frame, 4);
  // The byte count must match the quantity, for example 4 bytes for 2 words.
  if (quantity == 0 || frame[6] != 2 * quantity) return Exception(frame[1], 0x03);
  std::map<int, std::uint32_t> values;
  for (std::uint32_t k = 0; k < quantity; ++k) {
    const std::uint32_t i = first + k;
    const int reg = static_cast<int>(i / 2);
    auto known = values.find(reg);
    std::uint32_t value = 0;
    // Words of one register are merged into one value, so writing words 6 and 7 together sets all
    // 32 bits of register 3.
    if (known != values.end()) {
      value = known->second;
    } else if (!ReadValue(reg, t, value) || IsProgressRegister(reg)) {
      return Exception(frame[1], EX_ILLEGAL_ADDRESS);
    }
    const std::uint32_t word = Get16(frame, 7 + 2 * k);
    value = (i % 2 == 0) ? ((value & 0xFFFF0000u) | word) : ((value & 0x0000FFFFu) | word << 16);
    values[reg] = value;
  }
  auto boot = values.find(BOOT_SWITCH_REGISTER);
  if (boot != values.end()) {
    const bool firstCode = boot->second == BOOT_SWITCH_CODE_1;
    const bool second = boot->second == BOOT_SWITCH_CODE_2;
    if ((firstCode || second) && m_.Fires(Fault::ModbusRefuseBootSwitch)) {
      switchArmed_ = false;
      return Exception(frame[1], EX_DEVICE_FAILURE);
    }
    // The second code restarts the firmware only right after the first.
    switchToBoot_ = second && switchArmed_;
    switchArmed_ = firstCode;
  }
  const int command = CommandRegister(m_.sc.modbusMotorType);
  auto lock = values.find(command);
  if (lock != values.end() && lock->second == DOWNLOAD_LOCK_CODE && m_.Fires(Fault::ModbusDeviceLocked)) {
    return Exception(frame[1], EX_DEVICE_BUSY);
  }
  const bool whileFlashing = flashing_ && jobEnd_ == FlashEnd::Flashing;
  for (const auto& [reg, value] : values) {
    m_.regs[reg] = MotorCore::Register{value, 4};
    writes_.push_back(ModbusWriteRecord{ToMs(t), reg, value, whileFlashing});
  }
  // The reply echoes the start and quantity, bytes 2 to 5 of the request.
  return Reply(frame[1], Bytes(frame.begin() + 2, frame.begin() + 6));
}

Bytes ModbusRole::Initiate(const Bytes& frame, std::uint64_t t) {
  // Address, function, a 2-byte length, type, 2-byte chunks, 4-byte size and the CRC make 13
  // bytes.
  if (frame.size() < 13) return {};
  // An announcement while a flash runs cuts it: the device turns to the new file.
  if (flashing_ && jobEnd_ == FlashEnd::Flashing) {
    SetJobEnd(FlashEnd::Cut, PerMilleAt(t));
    flashing_ = false;
  }
  const int fileType = frame[4];
  const std::uint16_t chunks = Get16(frame, 5);
  const std::uint32_t size = Get32(frame, 7);
  std::uint8_t status = ST_OK;
  if (m_.Fires(Fault::ModbusRefuseInitiate)) {
    // A refused file is not received: its chunks fall on deaf ears.
    status = ST_REFUSED;
    // A refusal keeps the earlier announcement's fields and chunks, but stops taking data.
    receiving_ = false;
  } else {
    receiving_ = true;
    fileType_ = fileType;
    announcedChunks_ = chunks;
    announcedSize_ = size;
    chunks_.clear();
  }
  Bytes body;
  // The length 9 covers status, type, 2 chunk bytes, 4 size bytes and the trailing 0.
  Put16(body, 9);
  body.push_back(status);
  body.push_back(static_cast<std::uint8_t>(fileType));
  Put16(body, chunks);
  Put32(body, size);
  body.push_back(0);
  return Reply(FC_INITIATE_FILE_TRANSFER_REPLY, body);
}

void ModbusRole::TransferData(const Bytes& frame) {
  if (!receiving_ || frame.size() < 9) return;
  const std::uint16_t wire = Get16(frame, 4);
  // The drop-out can hit only the chunk numbered half the announced count, for example chunk 5 of
  // 10.
  if (announcedChunks_ >= 2 && wire == announcedChunks_ / 2 && m_.Fires(Fault::ModbusDropOut)) {
    receiving_ = false;
    chunks_.clear();
    droppedOut_ = true;
    return;
  }
  // A chunk's number is the key, so a repeated chunk replaces the earlier one. The data runs from
  // byte 6 up to the CRC.
  chunks_[wire] = Bytes(frame.begin() + 6, frame.end() - 2);
}

std::uint64_t ModbusRole::ReceivedBytes() const {
  std::uint64_t total = 0;
  for (const auto& [wire, data] : chunks_) total += data.size();
  return total;
}

std::vector<std::uint16_t> ModbusRole::Missing() const {
  // Gaps below the highest number heard or the number announced; and, when
  // bytes are still short without a gap, the next number after the last.
  std::vector<std::uint16_t> missing;
  std::uint32_t end = announcedChunks_;
  // For example, with 3 chunks announced and chunks 0 and 5 heard, the end is 6 and chunks 1, 2, 3
  // and 4 are missing.
  if (!chunks_.empty()) end = std::max<std::uint32_t>(end, static_cast<std::uint32_t>(chunks_.rbegin()->first) + 1);
  for (std::uint32_t n = 0; n < end; ++n) {
    if (chunks_.find(static_cast<std::uint16_t>(n)) == chunks_.end()) missing.push_back(static_cast<std::uint16_t>(n));
  }
  // For example, with 2 announced, both heard but bytes still short, chunk 2 is reported as
  // missing; the 0x10000 limit keeps the number within 16 bits.
  if (missing.empty() && ReceivedBytes() < announcedSize_ && end < 0x10000) {
    missing.push_back(static_cast<std::uint16_t>(end));
  }
  return missing;
}

Bytes ModbusRole::FileStatus() {
  std::uint8_t status = ST_OK;
  std::vector<std::uint16_t> missing;
  if (m_.Fires(Fault::ModbusBadFileStatus)) {
    status = ST_BAD_FILE;
  } else if (!receiving_) {
    status = ST_NO_TRANSFER;
  } else if (ReceivedBytes() > announcedSize_) {
    status = ST_TOO_LONG;
  } else {
    missing = Missing();
    const std::size_t most = std::min(kMaxMissingPerReply, m_.sc.modbusMissingPerReply);
    if (missing.size() > most) missing.resize(most);
  }
  // Status, count and a zero byte plus 2 bytes per number: 2 missing chunks give 7, and 126 give
  // 255.
  const std::uint32_t n = 3 + 2 * static_cast<std::uint32_t>(missing.size());
  Bytes body;
  Put16(body, n);
  body.push_back(status);
  body.push_back(static_cast<std::uint8_t>(missing.size()));
  body.push_back(0);
  for (std::uint16_t number : missing) Put16(body, number);
  return Reply(FC_FILE_STATUS_REPLY, body);
}

Bytes ModbusRole::StartFlashing(const Bytes& frame, std::uint64_t t) {
  ModbusFileRecord file;
  file.timeMs = ToMs(t);
  file.fileType = fileType_;
  file.announcedSize = announcedSize_;
  file.announcedChunks = announcedChunks_;
  // The map's order puts chunks in number order, and any gaps are simply skipped in the recorded
  // file.
  for (const auto& [wire, data] : chunks_) {
    file.file.insert(file.file.end(), data.begin(), data.end());
    file.chunkLengths.push_back(static_cast<std::uint16_t>(data.size()));
  }
  file.startRequest.assign(frame.begin() + 4, frame.end() - 2);
  if (m_.Fires(Fault::ModbusFlashingException)) {
    files_.push_back(file);
    return Exception(frame[1], EX_DEVICE_FAILURE);
  }
  // Accepting requires an active transfer, no gaps, and exactly the announced number of bytes.
  const bool complete = receiving_ && Missing().empty() && ReceivedBytes() == announcedSize_;
  file.accepted = complete && !m_.Fires(Fault::ModbusRefuseFlashing);
  if (file.accepted) file.end = FlashEnd::Flashing;
  files_.push_back(file);
  if (file.accepted) {
    // The job before this one has ended by now if its time is up.
    Settle(t);
    // If the previous job finished, it now counts as finished before the new one is counted as
    // taken.
    if (flashing_ && jobEnd_ == FlashEnd::Done) finished_ = taken_;
    ++taken_;
    flashing_ = true;
    jobEnd_ = FlashEnd::Flashing;
    jobRecord_ = true;
    jobIndex_ = files_.size() - 1;
    stalled_ = m_.Fires(Fault::ModbusStalledFlashing);
    hangs_ = !stalled_ && m_.Fires(Fault::ModbusFlashingHangs);
    flashStartNs_ = t;
    scripted_ = !m_.sc.flashProgressReads.empty();
    scriptNext_ = 0;
    // The faults exclude one another in this order: a script rules out the timed faults, and
    // stall, hang and restart each narrow those decided after them.
    restarts_ = !scripted_ && !stalled_ && !hangs_ && m_.Fires(Fault::ModbusRestartWhileFlashing);
    restartAtNs_ = t + MsToNs(m_.sc.flashTimeMs) * m_.sc.flashRestartAtPerMille / 1000u;
    restartBackNs_ = restartAtNs_ + MsToNs(m_.sc.flashRestartAwayMs);
    holds_ = !scripted_ && !stalled_ && !hangs_ && m_.Fires(Fault::ModbusFlashHolds);
    jobNs_ = MsToNs(m_.sc.flashTimeMs) + (holds_ ? MsToNs(m_.sc.flashHoldMs) : 0u);
    silentWhile_ = !scripted_ && !restarts_ && m_.Fires(Fault::ModbusSilentWhileFlashing);
    // The silent spell reuses the mid-flash restart window, which cannot also fire here because
    // silentWhile_ excludes restarts_.
    silentFromNs_ = restartAtNs_;
    silentUntilNs_ = restartBackNs_;
    // Only a communication-firmware file resets the module after flashing, and only without a
    // script or mid-flash restart.
    moduleResets_ = !scripted_ && !restarts_ && fileType_ == APP_COM_FIRMWARE;
    restartsAfterDone_ = !scripted_ && !stalled_ && !hangs_ && !restarts_ && !moduleResets_ &&
                         m_.Fires(Fault::ModbusRestartAfterDone);
    doneRestartSet_ = false;
    // The module shows its flash done for a moment, then restarts.
    awayFromNs_ = t + jobNs_ + MsToNs(m_.sc.moduleDoneHoldMs);
    neverBack_ = moduleResets_ && m_.Fires(Fault::ModbusNeverBack);
    backAtNs_ = awayFromNs_ + MsToNs(m_.sc.moduleResetMs);
    strayPending_ = moduleResets_ && !neverBack_ && m_.Fires(Fault::ModbusStrayByte);
    receiving_ = false;
  }
  Bytes body;
  // A length of 1 covers the single status byte.
  Put16(body, 1);
  body.push_back(file.accepted ? ST_OK : ST_INCOMPLETE);
  return Reply(FC_START_FLASHING, body);
}

}  // namespace sim
