#pragma once
// The worker's line to a motor's running firmware (not its bootloader): one
// register read with the register telegram, and one 32-bit register write
// with a Modbus RTU function-16 request.
#include <cstdint>

#include "serial/Tutil_library.h"

class TMotorLink {
 public:
  // Telegram registers from this number on are read in the extended form.
  static constexpr int EXTENDED_FROM = 255;
  // Data bytes a read reply may carry; a longer one is refused.
  static constexpr int MAX_REPLY_DATA = 128;

  void SetPort(vault::TSerCom* serialPort) { port = serialPort; }

  // True when a well-formed reply came and *value holds its first four data
  // bytes, least significant first (missing ones 0); every failure is false.
  bool ReadRegister(std::uint8_t address, std::int32_t reg, std::int32_t* value);
  // 1 written and echoed, 0 not written or a wrong answer (the port is then
  // reopened; a failed reopen raises its TSerErr), -1 no port object.
  std::int32_t WriteRegister32(std::uint8_t slave, std::int32_t reg, std::uint32_t value);
  // CRC-16/MODBUS computed bit by bit; 0 for null data, 0xFFFF for no bytes.
  static std::uint16_t ModbusCrc(const std::uint8_t* data, std::int32_t length);

 private:
  bool ReadReply(std::int32_t reg, bool extended, std::int32_t* value);

  vault::TSerCom* port = nullptr;  // the worker's; never owned
};
