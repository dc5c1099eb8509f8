#pragma once
// Byte-stream parsers of what the simulated motor hears, one per kind of
// listener (running firmware: register telegrams; bootloader: frames), and
// builders of the byte sequences both sides put on the line.
#include <cstdint>
#include <vector>

namespace sim {

using Bytes = std::vector<std::uint8_t>;

enum class ParseResult {
  Busy,     // more bytes needed (or the byte was noise between messages)
  Done,     // a whole message is in; Message() holds it until the next Feed
  Aborted,  // the message broke off (a wrong complement or end sync, a bad checksum)
};

// A register telegram: the command byte, then its fields without their
// complements (the first field is always the address).
struct Telegram {
  std::uint8_t command = 0;
  Bytes fields;
};

// Running firmware's listener: command byte three times, every field followed
// by its complement, end sync 0xAA 0xAA.
class TelegramParser {
 public:
  ParseResult Feed(std::uint8_t b);
  void Reset();
  // True while no telegram has begun beyond (part of) its command bytes.
  bool Idle() const { return stage_ == Stage::Command; }
  const Telegram& Message() const { return telegram_; }

 private:
  enum class Stage { Command, Field, Complement, Sync1, Sync2 };
  // Fields a command carries; 0 when the fields so far make it invalid.
  std::size_t ExpectedFields() const;
  ParseResult FeedCommand(std::uint8_t b);

  Stage stage_ = Stage::Command;
  std::uint8_t last_ = 0;
  int repeats_ = 0;
  std::uint8_t field_ = 0;
  Telegram telegram_;
};

// A bootloader frame: the first byte (0xA0 + command number, or a raw byte
// such as 0xB3) and its data.
struct Frame {
  std::uint8_t first = 0;
  Bytes data;
};

// Bootloader's listener: first byte, length, data, checksum (all bytes sum to
// 0 modulo 256). Bytes that cannot start a frame are noise and skipped.
class FrameParser {
 public:
  ParseResult Feed(std::uint8_t b);
  void Reset();
  bool Idle() const { return stage_ == Stage::First; }
  const Frame& Message() const { return frame_; }
  static bool IsFrameStart(std::uint8_t b);
  // The request lengths the bootloader knows for each command; a length byte
  // that fits no request means the first byte was not a frame's.
  static bool LengthFits(std::uint8_t first, std::size_t length);

 private:
  enum class Stage { First, Length, Data, Checksum };
  Stage stage_ = Stage::First;
  std::size_t length_ = 0;
  std::uint8_t sum_ = 0;
  Frame frame_;
};

// ---- Builders (what the program sends, and what the motor answers) ----

// Command byte three times, each field with its complement, end sync.
Bytes TelegramBytes(std::uint8_t command, const Bytes& fields);
// A field byte followed by its complement.
void AppendField(Bytes& out, std::uint8_t field);
Bytes ReadRegisterRequest(std::uint8_t address, std::uint8_t reg);
// n data bytes of value, least significant first.
Bytes WriteRegisterRequest(std::uint8_t address, std::uint8_t reg, std::uint8_t n, std::uint32_t value);
Bytes CommandTelegram(std::uint8_t command, std::uint8_t address);
// Module command: address 0xFF, length 8, both words most significant first.
Bytes ModuleCommandTelegram(std::uint32_t word1, std::uint32_t word2);
// Read reply: 0x52 three times, 0, register echo, n, n data bytes LSB first, end sync.
Bytes ReadRegisterReply(std::uint8_t reg, std::uint8_t n, std::uint32_t value);

// Frame with the checksum that makes all bytes sum to 0 modulo 256.
Bytes FrameBytes(std::uint8_t first, const Bytes& data);
// Bootloader command frame: first byte 0xA0 + command.
Bytes CommandFrame(int command, const Bytes& data = {});
std::uint8_t FrameChecksum(const Bytes& withoutChecksum);

// The catch pattern: pairs of (0xFF, knock byte), the 0xFF first.
Bytes CatchPattern(std::uint8_t knock, std::size_t pairs = 1024);

}  // namespace sim
