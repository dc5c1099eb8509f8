/*
 * Plays the motor's running firmware. It parses telegrams from the bytes heard, answers those sent
 * to its address, and injects the scenario's faults into the answers. Hear ignores Modbus bytes
 * and restarts the parser after a long pause. OnTelegram stops on a hang-up, dispatches the
 * telegram, and logs it with whether an answer was queued. The enter command queues a reset into
 * the bootloader behind its acknowledge.
 */
#include "sim/Simfirmware.h"

#include <algorithm>

#include "modbus/Common_defines.h"

namespace sim {

namespace {

// The slave whose answer Fault::RegisterReplyForeign puts in the motor's place.
constexpr std::uint8_t kForeignSlave = 1;

}  // namespace

void FirmwareRole::Hear(std::uint8_t b, std::uint64_t t, std::uint64_t quietNs) {
  // Chunk data of a Modbus frame may look like a telegram; it is not one.
  if (m_.modbusHeard) {
    telegrams_.Reset();
    return;
  }
  // A pause of at least gapResetMs drops any partial telegram, so this byte starts a new one.
  if (quietNs >= MsToNs(m_.sc.gapResetMs)) telegrams_.Reset();
  if (telegrams_.Feed(b) == ParseResult::Done) OnTelegram(telegrams_.Message(), t);
}

void FirmwareRole::Ack(std::uint64_t t) {
  // ShortAck is checked first, so when it strikes, WrongAckByte does not count that occasion. The
  // clamp keeps a short ack at 0 to 2 bytes, and an empty one leaves replied unset.
  Bytes ack(3, motor::ACK);
  if (m_.Fires(Fault::ShortAck)) {
    ack.resize(static_cast<std::size_t>(std::clamp(m_.sc.shortAckLength, 0, 2)));
  } else if (m_.Fires(Fault::WrongAckByte)) {
    ack.back() = m_.sc.wrongAckByte;
  }
  m_.Send(ack, t);
}

void FirmwareRole::OnTelegram(const Telegram& tg, std::uint64_t t) {
  // Module data frames are the module's (Simmodule), which records them.
  if (tg.command == motor::CMD_MODULE_DATA_A || tg.command == motor::CMD_MODULE_DATA_B) return;
  if (m_.HungUp()) return;
  m_.replied = false;
  HandleTelegram(tg, t);
  m_.telegramLog.push_back(TelegramRecord{ToMs(t), tg.command, tg.fields, m_.replied});
}

void FirmwareRole::HandleTelegram(const Telegram& tg, std::uint64_t t) {
  const Scenario& sc = m_.sc;
  // The address is the first field, or 0 for a telegram with no fields.
  const std::uint8_t address = tg.fields.empty() ? 0 : tg.fields[0];
  // A motor on the Modbus road answers its telegrams at its slave address too.
  const bool modbusAddress = sc.modbusMotorType != 0 && address == sc.modbusAddress;
  if (address != sc.address && address != motor::BROADCAST_ADDRESS && !modbusAddress) return;
  // An enter command of 0 means none is known. Unknown commands return before Silent, so they
  // never use up its occasions.
  const int enter = motor::EnterCommand(sc.bootloaderType, sc.hardwareType);
  const bool known = tg.command == motor::CMD_READ_REGISTER || tg.command == motor::CMD_WRITE_REGISTER ||
                     tg.command == motor::CMD_KNOCK || tg.command == motor::CMD_DEFAULTS_CLOSE ||
                     tg.command == motor::CMD_MODULE_COMMAND || (enter != 0 && tg.command == enter);
  if (!known) return;
  if (m_.Fires(Fault::Silent)) return;
  switch (tg.command) {
    case motor::CMD_READ_REGISTER:
      // The serial faults count occasions only on serial-number reads. SerialSilent is checked
      // first, so SerialLate counts only reads it let through.
      if (tg.fields[1] == motor::REG_SERIAL_NUMBER && m_.Fires(Fault::SerialSilent)) return;
      if (tg.fields[1] == motor::REG_SERIAL_NUMBER && m_.Fires(Fault::SerialLate)) {
        ReadReply(tg.fields[1], t + MsToNs(sc.serialLateMs));
        return;
      }
      ReadReply(tg.fields[1], t);
      return;
    case motor::CMD_WRITE_REGISTER: {
      // Up to four data bytes are gathered, least significant first, but the stored width is n as
      // sent. For example, n 2 with bytes 0x34, 0x12 stores 0x1234 with width 2.
      const std::uint8_t n = tg.fields[2];
      std::uint32_t value = 0;
      for (std::uint8_t i = 0; i < n && i < 4; ++i) value |= static_cast<std::uint32_t>(tg.fields[3u + i]) << (8 * i);
      m_.regs[tg.fields[1]] = MotorCore::Register{value, n};
      Ack(t);
      return;
    }
    case motor::CMD_KNOCK:
    case motor::CMD_DEFAULTS_CLOSE:
      Ack(t);
      return;
    case motor::CMD_MODULE_COMMAND:
      if (m_.Fires(Fault::RefuseModuleCommand)) {
        m_.Send(Bytes(3, motor::NAK), t);
      } else {
        Ack(t);
      }
      return;
    default:
      break;
  }
  // The enter-bootloader command.
  if (m_.Fires(Fault::RefuseEnter)) return;
  // With ackEnter false the firmware still resets, just without an acknowledge. No baud is given,
  // so the bootloader comes up at its catch rate.
  if (sc.ackEnter) Ack(t);
  // The firmware resets once its acknowledge is out.
  m_.After(t, [this](std::uint64_t at) { m_.ResetInto(MotorMode::Bootloader, m_.sc.resetDelayMs, at); });
}

void FirmwareRole::ReadReply(std::uint8_t reg, std::uint64_t t) {
  // An unknown register reads 0 with width 4. A scripted register overrides the stored value. Its
  // reads step through the script and then stay on the last entry: a script of {5, 7} gives 5, 7,
  // 7, and so on, always with width 4.
  MotorCore::Register r;
  auto it = m_.regs.find(reg);
  if (it != m_.regs.end()) r = it->second;
  const auto script = m_.sc.registerReads.find(reg);
  if (script != m_.sc.registerReads.end() && !script->second.empty()) {
    std::size_t& n = scriptedReads_[reg];
    r = MotorCore::Register{script->second[std::min(n, script->second.size() - 1)], 4};
    ++n;
  }
  if (reg == modbusif::TELEGRAM_STATUS_REGISTER && m_.sc.modbusMotorType != 0 && m_.Fires(Fault::StatusNoBootSwitch)) {
    r.value &= ~modbusif::STATUS_BOOT_SWITCH;
  }
  std::uint8_t n = static_cast<std::uint8_t>(std::clamp(r.width, 0, 4));
  if (m_.Fires(Fault::ReadReplyLength6)) n = 6;
  Bytes reply = ReadRegisterReply(reg, n, r.value);
  if (m_.Fires(Fault::WrongFirstByte)) reply[0] = motor::CMD_READ_REGISTER;
  // Bytes 3..8 are 0, ~0, reg, ~reg, n, ~n: spoil the echo's complement.
  if (m_.Fires(Fault::BadComplement)) reply[6] = static_cast<std::uint8_t>(reply[6] ^ 0x01);
  if (m_.Fires(Fault::WrongEndSync)) reply.back() = 0x55;
  // The foreign-slave, late and noise faults count occasions only on reads that ReplyFaultCounts
  // accepts. Noise goes in front, so the reply is one byte longer.
  if (ReplyFaultCounts(reg)) {
    if (m_.Fires(Fault::RegisterReplyForeign)) {
      reply[3] = kForeignSlave;
      reply[4] = static_cast<std::uint8_t>(0xFF - kForeignSlave);
    }
    if (m_.Fires(Fault::RegisterReplyLate)) t += MsToNs(m_.sc.replyLateMs);
    if (m_.Fires(Fault::RegisterReplyNoise)) reply.insert(reply.begin(), m_.sc.noiseByte);
  }
  m_.Send(reply, t);
}

// A negative replyFaultRegister means any register, and a negative replyFaultWhileRegister means
// no condition. Otherwise the watched register, read as 0 when unset, must be below the threshold:
// with threshold 3, a value of 2 counts and 3 does not.
bool FirmwareRole::ReplyFaultCounts(std::uint8_t reg) const {
  const Scenario& sc = m_.sc;
  if (sc.replyFaultRegister >= 0 && reg != sc.replyFaultRegister) return false;
  if (sc.replyFaultWhileRegister < 0) return true;
  auto it = m_.regs.find(sc.replyFaultWhileRegister);
  const std::uint32_t value = it == m_.regs.end() ? 0 : it->second.value;
  return value < sc.replyFaultWhileBelow;
}

}  // namespace sim
