#pragma once
// Values that only a motor knows: the handshake bytes of the bootloader catch,
// the command bytes of its telegrams and the numbers of its bootloader frames.
// The loader and the simulated motor both take them from here.
#include <array>
#include <cstddef>
#include <cstdint>

namespace motor {

// Register telegrams to the running firmware.
constexpr std::uint8_t CMD_READ_REGISTER = 0x50;
constexpr std::uint8_t CMD_WRITE_REGISTER = 0x52;  // also the command byte of a read reply
constexpr std::uint8_t CMD_KNOCK = 0x54;           // first phase of the factory defaults too
constexpr std::uint8_t CMD_DEFAULTS_CLOSE = 0x55;  // second phase; probe of the module road
constexpr std::uint8_t CMD_MODULE_DATA_A = 0x5A;
constexpr std::uint8_t CMD_MODULE_DATA_B = 0x5B;
constexpr std::uint8_t CMD_MODULE_COMMAND = 0x83;
constexpr std::uint8_t ACK = 0x11;
constexpr std::uint8_t NAK = 0x15;  // a module command the motor refuses is answered with this
constexpr std::uint8_t END_SYNC = 0xAA;
constexpr std::uint8_t BROADCAST_ADDRESS = 0xFF;

constexpr int REG_FACTORY_DEFAULTS = 2;
constexpr int REG_SERIAL_NUMBER = 152;
constexpr std::uint32_t FACTORY_DEFAULTS_VALUE = 256;
constexpr std::uint32_t MODULE_WORD_CONTROL = 0x02000000;
constexpr std::uint32_t MODULE_WORD_FACTORY_DEFAULTS = 0x00000012;

// Guard words of the three module commands that hand a netX module's line to
// its ROM console (after an erase); the motor firmware takes them in this
// order, each as the second word of a control command.
constexpr std::array<std::uint32_t, 3> NETX_GUARD_WORDS = {0x4E580A01u, 0x4E580A02u, 0x4E580A03u};

// Registers and command values of the module firmware road (address 0xFF,
// 32-bit values).
constexpr int REG_MODULE_COMMAND = 24;
constexpr int REG_MODULE_STATUS = 25;
constexpr int REG_MODULE_FLAGS = 35;
constexpr int REG_MODULE_RESET = 51;
constexpr int REG_MODULE_RESULT = 162;
constexpr std::uint32_t MODULE_STATUS_BUSY = 0x0C00;   // register 25: bits 10 and 11
constexpr std::uint32_t MODULE_FLAG_NEEDS_RESET = 0x400;  // register 35: bit 10
constexpr std::int32_t MODULE_RESET_START = 0x70;      // written to register 51
constexpr std::int32_t MODULE_RESET_REPEAT = -2;       // register 51 asks for MODULE_CMD_REPEAT
constexpr std::int32_t MODULE_CMD_PREPARE = 999;
constexpr std::int32_t MODULE_CMD_RESET = 0x159;
constexpr std::int32_t MODULE_CMD_REPEAT = 0x157;
constexpr std::int32_t MODULE_CMD_TRANSFER = 0x17E;
constexpr std::uint8_t MODULE_FRAME_PIECE = 128;  // data bytes per module data frame

// Bootloader frames: first byte 0xA0 + command number.
constexpr std::uint8_t BL_FRAME_BASE = 0xA0;
enum BootloaderCommand : int {
  BL_HELLO = 0,
  BL_WRITE_BLOCK = 1,
  BL_ERASE = 2,
  BL_READ_BLOCK = 3,
  BL_DONE = 4,
  BL_FPGA_PROGRESS = 6,
  BL_START_APP = 7,
  BL_INFO = 8,
  BL_LOAD_ARM = 9,
  BL_LOAD_EPP = 10,
  BL_SET_BAUD = 11,
  BL_ARM_PREPARE = 14,
  BL_VERSION = 15,
};
constexpr std::uint8_t BL_RAW_SERIAL_READ = 0xB3;
constexpr std::uint8_t BL_RAW_SERIAL_WRITE = 0xB4;

// Baud rates by the index of the bootloader's baud command.
constexpr std::array<int, 9> UpdateBaudTable = {2400, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};

// Baud rates of the ARM image transfer, indexed by the ARM baud index (3 to 6
// in use: 115200 to 921600).
constexpr std::array<int, 7> ArmBaudTable = {19200, 38400, 57600, 115200, 230400, 460800, 921600};
// Sent as they are before the ARM image: the booter moves to the ARM rate.
constexpr std::array<std::uint8_t, 4> ARM_BAUD_ANNOUNCE = {0xAB, 0x01, 0x03, 0xAF};

// Registers of the running firmware of booter type 7 while it programs a
// MAX10 FPGA: a countdown from 1000 towards 0, the status (bit 0 set while
// busy), the checksum of what was programmed, and a value that the program
// waits to see fall once programming has ended.
constexpr int REG_FPGA_COUNTDOWN = 49;
constexpr int REG_FPGA_STATUS = 25;
constexpr int REG_FPGA_CHECKSUM = 155;
constexpr int REG_FPGA_SETTLE = 202;

// Catch values of one booter type. The knock byte floods the line in the
// catch burst; the bootloader answers it with the answer byte. Types 3, 5 and
// 7 share one firmware handshake, the others have their own.
struct CatchValues {
  int catchBaud;
  std::uint8_t knockByte;
  std::uint8_t answerByte;
};

constexpr std::uint8_t KNOCK_TYPE0 = 0x3C, ANSWER_TYPE0 = 0xC3;
constexpr std::uint8_t KNOCK_TYPE1 = 0x5A, ANSWER_TYPE1 = 0xA5;
constexpr std::uint8_t KNOCK_TYPE2 = 0x69, ANSWER_TYPE2 = 0x96;
constexpr std::uint8_t KNOCK_TYPE4 = 0x4B, ANSWER_TYPE4 = 0xB4;
constexpr std::uint8_t KNOCK_TYPE357 = 0x78, ANSWER_TYPE357 = 0x87;

// Booter types 6 and 8 are never caught; their entries are not used.
constexpr std::array<CatchValues, 9> CatchTable = {{
    {57600, KNOCK_TYPE0, ANSWER_TYPE0},
    {38400, KNOCK_TYPE1, ANSWER_TYPE1},
    {19200, KNOCK_TYPE2, ANSWER_TYPE2},
    {19200, KNOCK_TYPE357, ANSWER_TYPE357},
    {19200, KNOCK_TYPE4, ANSWER_TYPE4},
    {19200, KNOCK_TYPE357, ANSWER_TYPE357},
    {0, 0, 0},
    {19200, KNOCK_TYPE357, ANSWER_TYPE357},
    {0, 0, 0},
}};

// Enter-bootloader command of a booter type (0 where the hardware type has none).
constexpr int EnterCommand(int booterType, int hardwareType) {
  switch (booterType) {
    case 0: return 0x56;
    case 1: return hardwareType == 1 ? 0x33 : hardwareType == 2 ? 0x42 : hardwareType == 4 ? 0x60 : 0;
    case 2: case 4: case 5: case 7: return 0x57;
    case 3: return hardwareType == 3 ? 0x21 : hardwareType == 5 ? 0x71 : hardwareType == 6 ? 0x81 : 0;
    default: return 0;
  }
}

}  // namespace motor

namespace motor {

// Status a bootloader of type 0 gives in its second BL_DONE after the link
// test block; every other write expects 0 there.
constexpr int LINK_TEST_PASSED = 2;

// The block booter type 0 receives as the data of its link test: a fixed
// block without a rule (a linear congruential sequence).
constexpr std::size_t TEST_PATTERN_LENGTH = 4098;
using TestPatternBlock = std::array<std::uint8_t, TEST_PATTERN_LENGTH>;
constexpr TestPatternBlock MakeTestPattern() {
  TestPatternBlock p{};
  std::uint32_t x = 0x2545F491u;
  for (std::size_t i = 0; i < p.size(); ++i) {
    x = x * 1664525u + 1013904223u;
    p[i] = static_cast<std::uint8_t>(x >> 24);
  }
  return p;
}
inline constexpr TestPatternBlock TestPattern = MakeTestPattern();

}  // namespace motor
