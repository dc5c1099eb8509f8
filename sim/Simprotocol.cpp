/*
 * Decodes and builds the motor's two serial formats. TelegramParser takes a command byte sent
 * three times, then fields each followed by its complement, then two END_SYNC bytes. FrameParser
 * takes a start byte, a length, the data and a checksum that brings the byte sum to zero. Both are
 * fed one byte at a time, keep their stage between calls and return Busy, Done or Aborted, and on
 * most aborts they re-feed the breaking byte as a possible start. The builders emit the same forms
 * the parsers take.
 */
#include "sim/Simprotocol.h"

#include "loader/shared/Motorconstants.h"

namespace sim {

namespace {
// 255 - b is the bitwise NOT of the byte, so the field 0x12 is followed by 0xED.
std::uint8_t Complement(std::uint8_t b) { return static_cast<std::uint8_t>(255 - b); }
}  // namespace

// ---- TelegramParser ----

void TelegramParser::Reset() {
  stage_ = Stage::Command;
  last_ = 0;
  repeats_ = 0;
  field_ = 0;
  telegram_ = Telegram{};
}

std::size_t TelegramParser::ExpectedFields() const {
  const Bytes& f = telegram_.fields;
  switch (telegram_.command) {
    case motor::CMD_READ_REGISTER:
      return 2;
    case motor::CMD_WRITE_REGISTER:
      // address, register, n, then n data bytes
      if (f.size() < 3) return 3;
      // More than four data bytes make the telegram invalid (0); for n = 2 it expects five fields.
      return f[2] <= 4 ? 3u + f[2] : 0u;
    case motor::CMD_MODULE_COMMAND:
      // address, length, then length bytes
      if (f.size() < 2) return 2;
      // A module command with length 8, as ModuleCommandTelegram sends, expects ten fields; a
      // length over 16 is invalid.
      return f[1] <= 16 ? 2u + f[1] : 0u;
    case motor::CMD_MODULE_DATA_A:
    case motor::CMD_MODULE_DATA_B:
      // address, length, then length bytes (sequence number, data, two zeros)
      if (f.size() < 2) return 2;
      // No bound is checked here, but the one-byte length limits this to 257 fields.
      return 2u + f[1];
    default:
      // command-only telegrams: just the address
      return 1;
  }
}

ParseResult TelegramParser::FeedCommand(std::uint8_t b) {
  // The command byte must come three times in a row: 0x11 0x22 0x22 0x22 starts a telegram with
  // command 0x22. When repeats_ is zero, nothing is counted yet, so that byte starts a fresh run
  // even if it equals last_.
  if (repeats_ > 0 && b == last_) {
    ++repeats_;
  } else {
    last_ = b;
    repeats_ = 1;
  }
  if (repeats_ == 3) {
    telegram_ = Telegram{};
    telegram_.command = b;
    stage_ = Stage::Field;
    repeats_ = 0;
  }
  return ParseResult::Busy;
}

ParseResult TelegramParser::Feed(std::uint8_t b) {
  switch (stage_) {
    case Stage::Command:
      return FeedCommand(b);
    case Stage::Field:
      field_ = b;
      stage_ = Stage::Complement;
      return ParseResult::Busy;
    case Stage::Complement: {
      if (b != Complement(field_)) {
        // The byte that broke the telegram may begin the next one.
        Reset();
        FeedCommand(b);
        return ParseResult::Aborted;
      }
      telegram_.fields.push_back(field_);
      // The count is checked again after each field, because it depends on the length byte once
      // that arrives; 0 marks an out-of-range length.
      std::size_t expected = ExpectedFields();
      if (expected == 0) {
        Reset();
        return ParseResult::Aborted;
      }
      stage_ = telegram_.fields.size() < expected ? Stage::Field : Stage::Sync1;
      return ParseResult::Busy;
    }
    case Stage::Sync1:
      if (b != motor::END_SYNC) {
        Reset();
        FeedCommand(b);
        return ParseResult::Aborted;
      }
      stage_ = Stage::Sync2;
      return ParseResult::Busy;
    case Stage::Sync2: {
      if (b != motor::END_SYNC) {
        Reset();
        FeedCommand(b);
        return ParseResult::Aborted;
      }
      // The counts are reset so the next telegram needs three fresh command bytes; telegram_ is
      // left as parsed.
      stage_ = Stage::Command;
      last_ = 0;
      repeats_ = 0;
      return ParseResult::Done;
    }
  }
  return ParseResult::Busy;
}

// ---- FrameParser ----

bool FrameParser::IsFrameStart(std::uint8_t b) {
  // The sixteen command numbers from BL_FRAME_BASE, plus the two raw serial bytes, can start a
  // frame; Feed skips any other byte and stays Busy.
  return (b >= motor::BL_FRAME_BASE && b <= motor::BL_FRAME_BASE + 15) || b == motor::BL_RAW_SERIAL_READ ||
         b == motor::BL_RAW_SERIAL_WRITE;
}

bool FrameParser::LengthFits(std::uint8_t first, std::size_t length) {
  if (first == motor::BL_RAW_SERIAL_READ) return length == 0;
  if (first == motor::BL_RAW_SERIAL_WRITE) return length == 4;
  // Subtracting the base turns the start byte into its command number.
  switch (first - motor::BL_FRAME_BASE) {
    case motor::BL_HELLO:
    case motor::BL_START_APP:
    case motor::BL_INFO:
    case motor::BL_LOAD_ARM:
    case motor::BL_ARM_PREPARE:
    case motor::BL_VERSION:
      return length == 0;
    case motor::BL_ERASE:
      // An area (one byte), or a sector of the update library's jobs (two).
      return length == 1 || length == 2;
    case motor::BL_SET_BAUD:
      return length == 1;
    case motor::BL_READ_BLOCK:
      return length == 5;
    case motor::BL_WRITE_BLOCK:
      return length == 4 || length == 5;
    case motor::BL_LOAD_EPP:
      return length == 0 || length == 4;
    default:
      // Numbers the loader only reads replies of: no length is known.
      return true;
  }
}

void FrameParser::Reset() {
  stage_ = Stage::First;
  length_ = 0;
  sum_ = 0;
  frame_ = Frame{};
}

ParseResult FrameParser::Feed(std::uint8_t b) {
  switch (stage_) {
    case Stage::First:
      if (!IsFrameStart(b)) return ParseResult::Busy;
      frame_ = Frame{};
      frame_.first = b;
      sum_ = b;
      stage_ = Stage::Length;
      return ParseResult::Busy;
    case Stage::Length:
      if (!LengthFits(frame_.first, b)) {
        // Not a frame after all (the end sync 0xAA 0xAA of a telegram looks
        // like a first byte): the length byte may itself begin one.
        Reset();
        // The recursion goes one level at most, because the First stage never re-feeds.
        Feed(b);
        return ParseResult::Aborted;
      }
      length_ = b;
      sum_ = static_cast<std::uint8_t>(sum_ + b);
      stage_ = length_ > 0 ? Stage::Data : Stage::Checksum;
      return ParseResult::Busy;
    case Stage::Data:
      frame_.data.push_back(b);
      sum_ = static_cast<std::uint8_t>(sum_ + b);
      if (frame_.data.size() >= length_) stage_ = Stage::Checksum;
      return ParseResult::Busy;
    case Stage::Checksum: {
      // The checksum must make the sum of all bytes zero modulo 256. A bad one returns Aborted,
      // and the parser waits for a new start byte without re-feeding this one.
      const bool good = static_cast<std::uint8_t>(sum_ + b) == 0;
      stage_ = Stage::First;
      return good ? ParseResult::Done : ParseResult::Aborted;
    }
  }
  return ParseResult::Busy;
}

// ---- Builders ----

void AppendField(Bytes& out, std::uint8_t field) {
  out.push_back(field);
  out.push_back(Complement(field));
}

Bytes TelegramBytes(std::uint8_t command, const Bytes& fields) {
  Bytes out{command, command, command};
  for (std::uint8_t f : fields) AppendField(out, f);
  out.push_back(motor::END_SYNC);
  out.push_back(motor::END_SYNC);
  return out;
}

Bytes ReadRegisterRequest(std::uint8_t address, std::uint8_t reg) {
  return TelegramBytes(motor::CMD_READ_REGISTER, {address, reg});
}

Bytes WriteRegisterRequest(std::uint8_t address, std::uint8_t reg, std::uint8_t n, std::uint32_t value) {
  Bytes fields{address, reg, n};
  // Data bytes are the value little-endian, with zeros beyond four: n = 2 and value 0x1234 give
  // 0x34, 0x12.
  for (unsigned i = 0; i < n; ++i) fields.push_back(static_cast<std::uint8_t>(i < 4 ? value >> (8 * i) : 0));
  return TelegramBytes(motor::CMD_WRITE_REGISTER, fields);
}

Bytes CommandTelegram(std::uint8_t command, std::uint8_t address) { return TelegramBytes(command, {address}); }

Bytes ModuleCommandTelegram(std::uint32_t word1, std::uint32_t word2) {
  // The fields are the broadcast address and length 8, then each word most significant byte first,
  // which is how HearFirmware's word() reads them back.
  Bytes fields{motor::BROADCAST_ADDRESS, 8};
  for (std::uint32_t w : {word1, word2}) {
    for (int shift = 24; shift >= 0; shift -= 8) fields.push_back(static_cast<std::uint8_t>(w >> shift));
  }
  return TelegramBytes(motor::CMD_MODULE_COMMAND, fields);
}

Bytes ReadRegisterReply(std::uint8_t reg, std::uint8_t n, std::uint32_t value) {
  // A reply uses the write-register command with address 0.
  Bytes fields{0, reg, n};
  for (unsigned i = 0; i < n; ++i) fields.push_back(static_cast<std::uint8_t>(i < 4 ? value >> (8 * i) : 0));
  return TelegramBytes(motor::CMD_WRITE_REGISTER, fields);
}

std::uint8_t FrameChecksum(const Bytes& withoutChecksum) {
  std::uint8_t sum = 0;
  for (std::uint8_t b : withoutChecksum) sum = static_cast<std::uint8_t>(sum + b);
  // Subtracting from 0x100 and cutting to a byte: a sum of 0x10 gives 0xF0, and a sum of zero
  // gives zero.
  return static_cast<std::uint8_t>(0x100 - sum);
}

Bytes FrameBytes(std::uint8_t first, const Bytes& data) {
  Bytes out;
  out.reserve(data.size() + 3);
  out.push_back(first);
  // The length is a single byte, so data must not exceed 255 bytes.
  out.push_back(static_cast<std::uint8_t>(data.size()));
  for (std::uint8_t b : data) out.push_back(b);
  out.push_back(FrameChecksum(out));
  return out;
}

Bytes CommandFrame(int command, const Bytes& data) {
  return FrameBytes(static_cast<std::uint8_t>(motor::BL_FRAME_BASE + command), data);
}

Bytes CatchPattern(std::uint8_t knock, std::size_t pairs) {
  Bytes out;
  out.reserve(2 * pairs);
  for (std::size_t i = 0; i < pairs; ++i) {
    // Each pair is 0xFF followed by the knock byte, so pairs = 3 gives six bytes.
    out.push_back(0xFF);
    out.push_back(knock);
  }
  return out;
}

}  // namespace sim
