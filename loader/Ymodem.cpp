// YMODEM-1K towards the ARM and FPGA bootloaders: block 0 with the file name
// and size, 1024-byte data blocks, EOT and the empty closing block. A fixed
// sequence without retransmission: a wrong or missing answer ends the transfer.
#include <cstring>
#include <string>
#include <vector>

#include "loader/Tvexload.h"
#include "loader/shared/Checksums.h"
#include "loader/shared/Ymodemdefs.h"
#include "platform/Clock.h"

namespace {

constexpr int kPollLimit = 100;
constexpr std::uint32_t kBlockPauseMs = 40;
constexpr int kWrongAnswer = -105;
constexpr int kMissingAnswer = -106;
// Times the closing block goes again when the receiver asks for a header.
constexpr int kClosingRepeats = 2;
// The file name, its zero and the size text share block 0's 128 bytes.
constexpr std::size_t kHeaderTextLimit = ymodem::SHORT_BLOCK - 1;

// What the receiver is asked for, and so which answers count.
enum class Expect {
  Header,   // after block 0: ACK or 'C'
  FirstData,  // after the first data block: ACK; 'C' is no answer
  Data,     // after a data block: ACK only
  EndOfFile,  // after EOT: anything but NAK; 'C' is no answer
  Closing,  // after the closing block: ACK; 'C' is no answer
};

enum class Verdict { None, Answered, Wrong, Nak, Missing, Again };

struct TransferFailure {
  int code;
};

// Takes every byte that has arrived and judges them together. A standard
// receiver asks for the data with 'C' after it has acknowledged block 0, and
// a busy one does so only once the first data block is on its way: a 'C' is
// no answer there. It asks for the next file with 'C' after it has
// acknowledged EOT, and may clear its line of whatever came before it asked:
// a 'C' is no answer there either, and in the last wait it asks for the
// closing block once more. The bootloaders never send it, so nothing changes
// for them.
Verdict Judge(TSerCom& port, Expect expect) {
  bool answered = false;
  bool wrong = false;
  bool nak = false;
  bool request = false;
  for (int b = port.PopByte(); b >= 0; b = port.PopByte()) {
    switch (expect) {
      case Expect::Header:
        if (b != ymodem::ACK && b != ymodem::CRC_REQUEST) wrong = true;
        answered = true;
        break;
      case Expect::FirstData:
        if (b == ymodem::CRC_REQUEST) break;
        if (b != ymodem::ACK) wrong = true;
        answered = true;
        break;
      case Expect::Data:
        if (b != ymodem::ACK) wrong = true;
        answered = true;
        break;
      case Expect::EndOfFile:
        if (b == ymodem::NAK) nak = true;
        if (b != ymodem::CRC_REQUEST) answered = true;
        break;
      case Expect::Closing:
        if (b == ymodem::CRC_REQUEST) {
          request = true;
          break;
        }
        if (b != ymodem::ACK) wrong = true;
        answered = true;
        break;
    }
  }
  if (nak) return Verdict::Nak;
  if (wrong) return Verdict::Wrong;
  if (answered) return Verdict::Answered;
  return request && expect == Expect::Closing ? Verdict::Again : Verdict::None;
}

// Up to 100 polls with a pause after each; polling stops at the first poll
// that brought an answer. An answer first seen at the hundredth poll is late.
Verdict AwaitAnswer(TSerCom& port, std::uint32_t pauseMs, Expect expect) {
  for (int polls = 1;; ++polls) {
    Verdict v = Verdict::None;
    if (port.InQueue() > 0) {
      port.Poll();
      v = Judge(port, expect);
    }
    if (v == Verdict::Wrong || v == Verdict::Nak || v == Verdict::Again) return v;
    platform::Sleep(pauseMs);
    if (polls >= kPollLimit) return Verdict::Missing;
    if (v == Verdict::Answered) return v;
  }
}

void Require(Verdict v) {
  if (v == Verdict::Missing) throw TransferFailure{kMissingAnswer};
  if (v != Verdict::Answered) throw TransferFailure{kWrongAnswer};
}

// First byte, number, complement, data, then the CRC high byte first. The
// register form of CRC-16/XMODEM needs two zero bytes after the data.
void SendBlock(TSerCom& port, std::uint8_t first, std::uint32_t number, const std::uint8_t* data, std::size_t length) {
  const std::uint8_t n = static_cast<std::uint8_t>(number & 0xFF);
  port.PutByte(first);
  port.PutByte(n);
  port.PutByte(static_cast<std::uint8_t>(255 - n));
  std::uint16_t crc = 0;
  for (std::size_t i = 0; i < length; ++i) {
    port.PutByte(data[i]);
    crc = YmodemCrcStep(crc, data[i]);
  }
  crc = YmodemCrcStep(YmodemCrcStep(crc, 0), 0);
  port.PutByte(static_cast<std::uint8_t>(crc >> 8));
  port.PutByte(static_cast<std::uint8_t>(crc & 0xFF));
  port.Send();
}

void SendEot(TSerCom& port) {
  port.PutByte(ymodem::EOT);
  port.Send();
  platform::Sleep(kBlockPauseMs);
}

}  // namespace

std::int64_t TVexLoad::YmodemSend(const std::uint8_t* image, const std::string& fileName, std::uint32_t size) {
  TSerCom& port = Port();
  port.Open();

  const std::string sizeText = std::to_string(size);
  if (fileName.size() + sizeText.size() > kHeaderTextLimit) {
    Log("YMODEM: file name " + fileName + " and size " + sizeText + " do not fit block 0");
    return -1;
  }
  if (image == nullptr && size > 0) return -1;

  const int progressCode = fileName == "kd34.bin" ? LS_TRANSFER : LS_EPP_PROGRESS;
  // Grows with the image: the receiver may take longer to make room for a larger one.
  const std::uint32_t firstWaitMs = ((size / 2048u) * 180u + 180u) / 100u + 5u;
  const auto fullBlocks = static_cast<std::uint32_t>(size / ymodem::LONG_BLOCK);

  try {
    std::uint8_t data[ymodem::LONG_BLOCK];

    std::memset(data, 0, ymodem::SHORT_BLOCK);
    std::memcpy(data, fileName.data(), fileName.size());
    std::memcpy(data + fileName.size() + 1, sizeText.data(), sizeText.size());
    SendBlock(port, ymodem::SOH, 0, data, ymodem::SHORT_BLOCK);
    platform::Sleep(firstWaitMs);
    Require(AwaitAnswer(port, firstWaitMs, Expect::Header));

    for (std::uint32_t k = 0; k <= fullBlocks; ++k) {
      std::intptr_t percent = 100;
      if (k < fullBlocks) {
        std::memcpy(data, image + static_cast<std::size_t>(k) * ymodem::LONG_BLOCK, ymodem::LONG_BLOCK);
        percent = static_cast<std::intptr_t>(static_cast<std::uint64_t>(k) * 100u / fullBlocks + 1u);
      } else {
        const std::size_t rest = size % ymodem::LONG_BLOCK;
        if (rest > 0) std::memcpy(data, image + static_cast<std::size_t>(k) * ymodem::LONG_BLOCK, rest);
        std::memset(data + rest, ymodem::SUB, ymodem::LONG_BLOCK - rest);
      }
      SendBlock(port, ymodem::STX, k + 1, data, ymodem::LONG_BLOCK);
      Status(progressCode, percent);
      platform::Sleep(kBlockPauseMs);
      Require(AwaitAnswer(port, kBlockPauseMs, k == 0 ? Expect::FirstData : Expect::Data));
    }

    // A standard receiver refuses the first EOT to make sure of it; the one
    // repeat lets it end, and a second refusal is a wrong answer as before.
    SendEot(port);
    Verdict v = AwaitAnswer(port, kBlockPauseMs, Expect::EndOfFile);
    if (v == Verdict::Nak) {
      SendEot(port);
      v = AwaitAnswer(port, kBlockPauseMs, Expect::EndOfFile);
    }
    Require(v);

    std::memset(data, 0, ymodem::SHORT_BLOCK);
    for (int sent = 0;; ++sent) {
      SendBlock(port, ymodem::SOH, 0, data, ymodem::SHORT_BLOCK);
      platform::Sleep(kBlockPauseMs);
      v = AwaitAnswer(port, kBlockPauseMs, Expect::Closing);
      if (v != Verdict::Again) break;
      if (sent >= kClosingRepeats) {
        v = Verdict::Missing;
        break;
      }
    }
    Require(v);
  } catch (const TransferFailure& f) {
    errorCode = f.code;
    return -1;
  } catch (...) {
    return -1;
  }
  return size;
}
