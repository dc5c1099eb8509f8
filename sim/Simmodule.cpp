/*
 * Models a module processor that the running firmware fronts; it acts only when the scenario's
 * bootloader type is 8. Bytes are parsed into telegrams unless a Modbus frame is being heard.
 * Register reads refresh the reset-progress and result registers just before the firmware answers
 * them. Register writes move a reset sequence from Idle to Armed, Running and Done, and open the
 * transfer. Data telegrams fill the information record or firmware blocks and are answered with an
 * ACK or NAK and logged.
 */
#include "sim/Simmodule.h"

namespace sim {

namespace {
// The same value is the length byte a data telegram must carry and the count of bytes that follow
// it.
constexpr std::uint8_t kFrameLength = motor::MODULE_FRAME_PIECE + 3;  // sequence number, data, two zeros
}  // namespace

ModuleRole::ModuleRole(MotorCore& core) : m_(core) {
  // Only a module that needs a reset starts out busy with its needs-reset flag set. Busy refuses
  // the transfer command until the reset sequence has cleared that bit.
  if (!Active() || !m_.sc.moduleNeedsReset) return;
  // Registers the scenario sets itself keep their values.
  if (!m_.sc.registers.count(motor::REG_MODULE_STATUS)) SetRegister(motor::REG_MODULE_STATUS, motor::MODULE_STATUS_BUSY);
  if (!m_.sc.registers.count(motor::REG_MODULE_FLAGS)) SetRegister(motor::REG_MODULE_FLAGS, motor::MODULE_FLAG_NEEDS_RESET);
}

std::uint32_t ModuleRole::RegisterValue(int reg) const {
  auto it = m_.regs.find(reg);
  // An absent register reads 0, so a module never seeded here reports not busy and will open a
  // transfer.
  return it == m_.regs.end() ? 0 : it->second.value;
}

void ModuleRole::Hear(std::uint8_t b, std::uint64_t t, std::uint64_t quietNs) {
  if (!Active()) return;
  // Chunk data of a Modbus frame may look like a telegram; it is not one.
  if (m_.modbusHeard) {
    // Resetting on every Modbus byte leaves no half-parsed telegram to join with bytes heard
    // later.
    telegrams_.Reset();
    return;
  }
  // A pause of at least gapResetMs drops a partial telegram, so a fragment left by a lost byte
  // cannot start the next one.
  if (quietNs >= MsToNs(m_.sc.gapResetMs)) telegrams_.Reset();
  if (telegrams_.Feed(b) == ParseResult::Done) OnTelegram(telegrams_.Message(), t);
}

void ModuleRole::OnTelegram(const Telegram& tg, std::uint64_t t) {
  const std::uint8_t address = tg.fields.empty() ? 0 : tg.fields[0];
  // Telegrams for another address get no reply and no log entry from this role.
  if (address != m_.sc.address && address != motor::BROADCAST_ADDRESS) return;
  switch (tg.command) {
    case motor::CMD_READ_REGISTER:
      // Only the address and register are expected; the firmware answers the read itself, and this
      // only updates the value it will send.
      if (tg.fields.size() == 2) BeforeRead(tg.fields[1], t);
      return;
    case motor::CMD_WRITE_REGISTER: {
      if (tg.fields.size() < 3) return;
      std::uint32_t value = 0;
      // Value bytes are little-endian, with count fields[2] capped at 4 and at the bytes present.
      // For example, fields {addr, reg, 2, 0x34, 0x12} give 0x1234.
      for (std::size_t i = 0; i < tg.fields[2] && i < 4 && 3 + i < tg.fields.size(); ++i) {
        value |= static_cast<std::uint32_t>(tg.fields[3 + i]) << (8 * i);
      }
      OnWrite(tg.fields[1], value, t);
      return;
    }
    case motor::CMD_MODULE_DATA_A:
    case motor::CMD_MODULE_DATA_B:
      OnFrame(tg, t);
      return;
    default:
      return;
  }
}

void ModuleRole::BeforeRead(int reg, std::uint64_t t) {
  // The host polls this register while the reset runs. Each outstanding repeat reads as the repeat
  // request until a repeat command uses it up. After that it reads 1 until moduleResetSequenceMs
  // has passed since the reset command, then 0, which clears busy and needs-reset. The stuck fault
  // pins it at 1.
  if (reg == motor::REG_MODULE_RESET && reset_ == ResetState::Running) {
    if (m_.Fires(Fault::ModuleResetStuck)) {
      SetRegister(reg, 1);
    } else if (repeatsLeft_ > 0) {
      SetRegister(reg, static_cast<std::uint32_t>(motor::MODULE_RESET_REPEAT));
    } else if (t - resetStartNs_ >= MsToNs(m_.sc.moduleResetSequenceMs)) {
      SetRegister(reg, 0);
      reset_ = ResetState::Done;
      SetRegister(motor::REG_MODULE_STATUS, RegisterValue(motor::REG_MODULE_STATUS) & ~motor::MODULE_STATUS_BUSY);
      SetRegister(motor::REG_MODULE_FLAGS, RegisterValue(motor::REG_MODULE_FLAGS) & ~motor::MODULE_FLAG_NEEDS_RESET);
    } else {
      SetRegister(reg, 1);
    }
  } else if (reg == motor::REG_MODULE_RESULT) {
    // Reads 1 only after an information frame and at least one firmware block arrived with no
    // sequence error.
    const bool good = !info.empty() && !blocks.empty() && !sequenceError_;
    SetRegister(reg, good && !m_.Fires(Fault::ModuleResultZero) ? 1u : 0u);
  }
}

void ModuleRole::OnWrite(int reg, std::uint32_t value, std::uint64_t t) {
  const std::int32_t v = static_cast<std::int32_t>(value);
  // Re-arming while a reset runs falls back to Armed and reloads the repeat count.
  if (reg == motor::REG_MODULE_RESET && v == motor::MODULE_RESET_START) {
    reset_ = ResetState::Armed;
    repeatsLeft_ = m_.sc.moduleResetRepeats;
    return;
  }
  if (reg != motor::REG_MODULE_COMMAND) return;
  // A reset command counts only after arming, and a second one while running restarts the clock.
  // From Idle or Done it is ignored.
  if (v == motor::MODULE_CMD_RESET && (reset_ == ResetState::Armed || reset_ == ResetState::Running)) {
    reset_ = ResetState::Running;
    resetStartNs_ = t;
  } else if (v == motor::MODULE_CMD_REPEAT && reset_ == ResetState::Running && repeatsLeft_ > 0) {
    --repeatsLeft_;
  } else if (v == motor::MODULE_CMD_TRANSFER) {
    // A module still busy (its reset sequence not run) takes no frames.
    transferOpen_ = (RegisterValue(motor::REG_MODULE_STATUS) & motor::MODULE_STATUS_BUSY) == 0;
  }
}

void ModuleRole::OnFrame(const Telegram& tg, std::uint64_t t) {
  if (m_.HungUp()) return;
  // Cleared so the log entry written below tells only whether this frame was answered.
  m_.replied = false;
  // Fields must be the address, the length byte equal to kFrameLength, then sequence, data and two
  // zero bytes.
  const bool wellFormed = tg.fields.size() == 2u + kFrameLength && tg.fields[1] == kFrameLength &&
                          tg.fields[2u + kFrameLength - 2] == 0 && tg.fields[2u + kFrameLength - 1] == 0;
  // A malformed frame, a closed transfer or the Silent fault gives no reply at all, but the frame
  // is still logged.
  if (wellFormed && transferOpen_ && !m_.Fires(Fault::Silent)) {
    if (m_.Fires(Fault::ModuleFrameRefused)) {
      // A refused frame stores nothing.
      m_.Send(Bytes(3, motor::NAK), t);
    } else {
      const int seq = tg.fields[2];
      const Bytes data(tg.fields.begin() + 3, tg.fields.begin() + 3 + motor::MODULE_FRAME_PIECE);
      if (tg.command == motor::CMD_MODULE_DATA_A) {
        // Each information frame replaces the previous one rather than adding to it.
        info = data;
      } else {
        // Sequence 0 starts a new block. A first frame with another number still starts one but is
        // counted an error. A gap is also an error, yet its data is appended. For example,
        // sequences 0, 1, 3 give one block of three pieces and make the result register read 0.
        if (seq == 0 || blocks.empty()) {
          if (seq != 0) sequenceError_ = true;
          blocks.emplace_back();
        } else if (seq != lastSeq_ + 1) {
          sequenceError_ = true;
        }
        blocks.back().insert(blocks.back().end(), data.begin(), data.end());
        lastSeq_ = seq;
      }
      m_.Send(Bytes(3, motor::ACK), t);
    }
  }
  // Every frame addressed here is logged, answered or not, unless the motor has hung up.
  m_.telegramLog.push_back(TelegramRecord{ToMs(t), tg.command, tg.fields, m_.replied});
}

}  // namespace sim
