/*
 * Talks to a motor's running firmware over a serial port. ReadRegister sends the read telegram,
 * with address and register each followed by their complement, and ReadReply checks the answer's
 * header before gathering up to four data bytes. WriteRegister32 builds a Modbus function-16
 * frame, appends its CRC and checks the 8-byte echo. Both discard stale input before sending and
 * catch exceptions from the port: a read then yields false, and a write reopens the port and
 * yields 0.
 */
#include "library/Comclass.h"

#include "loader/shared/Motorconstants.h"

namespace {

constexpr std::uint8_t kFunctionWriteMultiple = 0x10;
constexpr unsigned kWriteRequestLength = 13;
constexpr unsigned kWriteEchoLength = 8;

std::uint8_t Complement(std::uint8_t b) { return static_cast<std::uint8_t>(0xFF - b); }

}  // namespace

std::uint16_t TMotorLink::ModbusCrc(const std::uint8_t* data, std::int32_t length) {
  if (data == nullptr) return 0;
  std::uint16_t crc = 0xFFFF;
  for (std::int32_t i = 0; i < length; ++i) {
    crc = static_cast<std::uint16_t>(crc ^ data[i]);
    for (int bit = 0; bit < 8; ++bit) {
      // Reflected polynomial 0xA001, shifting out the least significant bit first.
      crc = (crc & 1u) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001u) : static_cast<std::uint16_t>(crc >> 1);
    }
  }
  return crc;
}

bool TMotorLink::ReadRegister(std::uint8_t address, std::int32_t reg, std::int32_t* value) {
  if (port == nullptr || !port->IsOpen() || value == nullptr) return false;
  // Valid numbers run from 0 to 510; for example, 300 is extended and goes out as 45 after the FF
  // 00 marker.
  if (reg < 0 || reg >= 2 * EXTENDED_FROM + 1) return false;
  try {
    // Whatever came before this request is not its answer.
    port->DiscardInput();
    const bool extended = reg >= EXTENDED_FROM;
    const std::uint8_t r = static_cast<std::uint8_t>(extended ? reg - EXTENDED_FROM : reg);
    for (int i = 0; i < 3; ++i) port->PutByte(motor::CMD_READ_REGISTER);
    port->PutByte(address);
    port->PutByte(Complement(address));
    if (extended) {
      port->PutByte(0xFF);
      port->PutByte(0x00);
    }
    port->PutByte(r);
    port->PutByte(Complement(r));
    port->PutByte(motor::END_SYNC);
    port->PutByte(motor::END_SYNC);
    port->Send();
    return ReadReply(reg, extended, value);
  } catch (...) {
    return false;
  }
}

bool TMotorLink::ReadReply(std::int32_t reg, bool extended, std::int32_t* value) {
  // The whole reply of a 4-byte register before any byte is looked at.
  port->Receive(extended ? 21 : 19);
  for (int i = 0; i < 3; ++i) {
    if (port->TakeByte() != motor::CMD_WRITE_REGISTER) return false;
  }
  // Where the request carried the address and its complement, the reply carries 0x00 and 0xFF.
  if (port->TakeByte() != 0x00 || port->TakeByte() != 0xFF) return false;
  int echo = 0;
  if (extended) {
    if (port->TakeByte() != 0xFF) return false;
    (void)port->TakeByte();
    echo = EXTENDED_FROM;
  }
  echo += port->TakeByte();
  (void)port->TakeByte();
  // An extended echo adds EXTENDED_FROM back, so request 300 must come back as 45 behind the FF
  // marker.
  if (echo != reg) return false;
  const std::uint8_t length = port->TakeByte();
  if (port->TakeByte() != Complement(length)) return false;
  // Longer than any register: not a reply to this request.
  if (length > MAX_REPLY_DATA) return false;
  // Each data byte with its complement plus the two end bytes; a length of 4 asks for 10 bytes.
  port->Receive(2u * length + 2u);
  std::uint32_t v = 0;
  for (unsigned i = 0; i < length; ++i) {
    const std::uint8_t b = port->TakeByte();
    if (port->TakeByte() != Complement(b)) return false;
    // Bytes past the fourth are still checked against their complement but not kept.
    if (i < 4) v |= static_cast<std::uint32_t>(b) << (8 * i);
  }
  if (port->TakeByte() != motor::END_SYNC || port->TakeByte() != motor::END_SYNC) return false;
  *value = static_cast<std::int32_t>(v);
  return true;
}

std::int32_t TMotorLink::WriteRegister32(std::uint8_t slave, std::int32_t reg, std::uint32_t value) {
  if (port == nullptr) return -1;
  // A port object that is not open gives 0, not -1.
  if (!port->IsOpen()) return 0;
  // Each 32-bit register spans two 16-bit Modbus registers, so register 5 is written at address 10
  // with quantity 2 and byte count 4.
  const std::uint16_t address = static_cast<std::uint16_t>(2 * reg);
  std::uint8_t frame[kWriteRequestLength] = {
      slave,
      kFunctionWriteMultiple,
      static_cast<std::uint8_t>(address >> 8),
      static_cast<std::uint8_t>(address),
      0x00,
      0x02,
      0x04,
      static_cast<std::uint8_t>(value >> 8),
      static_cast<std::uint8_t>(value),
      static_cast<std::uint8_t>(value >> 24),
      static_cast<std::uint8_t>(value >> 16),
      0,
      0,
  };
  // CRC over the first 11 bytes, stored low byte first in the last two.
  const std::uint16_t crc = ModbusCrc(frame, 11);
  frame[11] = static_cast<std::uint8_t>(crc & 0xFF);
  frame[12] = static_cast<std::uint8_t>(crc >> 8);
  try {
    port->DiscardInput();
    port->WriteBlock(frame, kWriteRequestLength);
    port->Send();
    port->Receive(kWriteEchoLength);
    std::uint8_t echo[kWriteEchoLength];
    for (std::uint8_t& b : echo) b = port->TakeByte();
    // The echo's CRC covers its first six bytes and arrives low byte first.
    const bool crcOk = ModbusCrc(echo, 6) == static_cast<std::uint16_t>(echo[6] | echo[7] << 8);
    // The echo names the same slave, function, register and quantity;
    // anything else is not the confirmation of this write.
    const bool echoOk = echo[0] == slave && echo[1] == kFunctionWriteMultiple && echo[2] == frame[2] &&
                        echo[3] == frame[3] && echo[4] == 0x00 && echo[5] == 0x02;
    return crcOk && echoOk ? 1 : 0;
  } catch (...) {
    // A write that got no answer leaves the line in an unknown state.
    port->Open();
    return 0;
  }
}
