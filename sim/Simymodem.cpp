#include "sim/Simymodem.h"

#include <cstdlib>
#include <string>

#include "loader/shared/Checksums.h"
#include "loader/shared/Ymodemdefs.h"

namespace sim {

namespace {

constexpr std::size_t kShortBlockBytes = ymodem::SHORT_BLOCK + ymodem::BLOCK_OVERHEAD;
constexpr std::size_t kLongBlockBytes = ymodem::LONG_BLOCK + ymodem::BLOCK_OVERHEAD;

}  // namespace

void YmodemRole::Begin(std::uint8_t command, std::uint64_t t, Done done) {
  m_.SetMode(MotorMode::Ymodem, m_.listenBaud, t);
  ReceivedImage image;
  image.timeMs = ToMs(t);
  image.command = command;
  m_.images.push_back(image);
  index_ = m_.images.size() - 1;
  done_ = std::move(done);
  stage_ = Stage::Header;
  pending_.clear();
  nextNumber_ = 1;
  eots_ = 0;
  lastHeardNs_ = t;
  // A standard receiver asks for a CRC transfer until block 0 comes.
  if (m_.sc.ymodemStandard) m_.Send(Bytes{ymodem::CRC_REQUEST}, t);
}

void YmodemRole::Hear(std::uint8_t b, std::uint64_t t, std::uint64_t quietNs) {
  if (stage_ == Stage::Idle) return;
  lastHeardNs_ = t;
  // A block does not pause in the middle; what came before a long pause is
  // lost. The wait is a receiver's, longer than a frame listener's, so that a
  // sender held up on a loaded machine does not lose its block.
  if (!pending_.empty() && quietNs >= MsToNs(m_.sc.ymodemGapMs)) pending_.clear();
  if (pending_.empty()) {
    switch (b) {
      case ymodem::SOH: expectedLength_ = kShortBlockBytes; break;
      case ymodem::STX: expectedLength_ = kLongBlockBytes; break;
      case ymodem::EOT: expectedLength_ = 1; break;
      default:
        // Not YMODEM: the sender has given up and speaks frames again.
        GiveUp(t);
        bootloader_.Hear(b, t, quietNs);
        return;
    }
  }
  pending_.push_back(b);
  if (pending_.size() == expectedLength_) OnMessage(t);
}

void YmodemRole::Tick(std::uint64_t now) {
  if (stage_ != Stage::Idle && now > lastHeardNs_ && now - lastHeardNs_ >= MsToNs(m_.sc.ymodemIdleMs)) GiveUp(now);
}

void YmodemRole::Answer(const Bytes& bytes, std::uint64_t t) {
  if (m_.Fires(Fault::YmodemSilent)) return;
  m_.Send(bytes, t);
}

void YmodemRole::GiveUp(std::uint64_t t) {
  stage_ = Stage::Idle;
  pending_.clear();
  if (m_.mode == MotorMode::Ymodem) m_.SetMode(MotorMode::Bootloader, m_.listenBaud, t);
}

void YmodemRole::OnMessage(std::uint64_t t) {
  const Bytes message = std::move(pending_);
  pending_.clear();
  if (message.size() == 1) {
    OnEot(t);
    return;
  }
  const std::uint8_t number = message[1];
  const Bytes data(message.begin() + 3, message.end() - 2);
  const std::uint16_t crc = static_cast<std::uint16_t>(message[message.size() - 2] << 8 | message.back());
  const bool sound = static_cast<std::uint8_t>(number + message[2]) == 0xFF &&
                     Crc16Xmodem(data.data(), static_cast<std::uint32_t>(data.size())) == crc;
  if (!sound) {
    ++Current().badBlocks;
    Answer(Bytes{ymodem::NAK}, t);
    return;
  }
  OnBlock(number, data, t);
}

void YmodemRole::OnBlock(std::uint8_t number, const Bytes& data, std::uint64_t t) {
  ReceivedImage& image = Current();
  switch (stage_) {
    case Stage::Header: {
      if (number != 0) break;
      // The file name up to its zero, then the size in decimal digits.
      std::size_t end = 0;
      while (end < data.size() && data[end] != 0) ++end;
      image.name.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(end));
      std::string size;
      for (std::size_t i = end + 1; i < data.size() && data[i] >= '0' && data[i] <= '9'; ++i) size.push_back(static_cast<char>(data[i]));
      image.size = static_cast<std::uint32_t>(std::strtoul(size.c_str(), nullptr, 10));
      stage_ = Stage::Data;
      Answer(m_.sc.ymodemStandard ? Bytes{ymodem::ACK, ymodem::CRC_REQUEST} : Bytes{ymodem::ACK}, t);
      return;
    }
    case Stage::Data:
      if (number == static_cast<std::uint8_t>(nextNumber_ - 1) && !image.data.empty()) {
        // The block before again: its ACK was lost; it is not kept twice.
        Answer(Bytes{ymodem::ACK}, t);
        return;
      }
      if (number != nextNumber_) break;
      if (m_.Fires(Fault::YmodemNak)) {
        m_.Send(Bytes{ymodem::NAK}, t);
        return;
      }
      image.data.insert(image.data.end(), data.begin(), data.end());
      ++nextNumber_;
      Answer(Bytes{ymodem::ACK}, t);
      return;
    case Stage::Closing: {
      bool empty = number == 0;
      for (std::uint8_t b : data) empty = empty && b == 0;
      if (!empty) break;
      Answer(Bytes{ymodem::ACK}, t);
      if (image.data.size() > image.size) image.data.resize(image.size);
      image.complete = true;
      stage_ = Stage::Idle;
      const ReceivedImage copy = image;
      Done done = done_;
      // Back to frames once the acknowledge is out.
      m_.After(t, [this, copy, done](std::uint64_t at) {
        if (m_.mode == MotorMode::Ymodem) m_.SetMode(MotorMode::Bootloader, m_.listenBaud, at);
        if (done) done(copy, at);
      });
      return;
    }
    case Stage::Idle:
      return;
  }
  // A block out of order, or a second file: refused.
  ++image.badBlocks;
  Answer(Bytes{ymodem::NAK}, t);
}

void YmodemRole::OnEot(std::uint64_t t) {
  if (stage_ != Stage::Data && stage_ != Stage::Closing) {
    Answer(Bytes{ymodem::NAK}, t);
    return;
  }
  stage_ = Stage::Closing;
  ++eots_;
  if (!m_.sc.ymodemStandard) {
    Answer(Bytes{ymodem::ACK}, t);
  } else if (eots_ == 1) {
    // A standard receiver makes sure of the end by refusing the first EOT.
    Answer(Bytes{ymodem::NAK}, t);
  } else {
    Answer(Bytes{ymodem::ACK, ymodem::CRC_REQUEST}, t);
  }
}

}  // namespace sim
