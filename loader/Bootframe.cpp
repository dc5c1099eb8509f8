// Bootloader frames: first byte 0xA0 + command (or a raw byte), length, data,
// and a checksum that makes the byte sum 0 modulo 256. A reply repeats the
// first byte and carries its data count in the low four bits of its length byte.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "loader/Tvexload.h"
#include "loader/shared/Checksums.h"
#include "loader/shared/Frameformat.h"
#include "platform/Clock.h"

namespace {

constexpr std::uint32_t kFirstByteWaitMs = 200;
constexpr int kQueryTimeoutMs = 2000;
constexpr int kBaudTimeoutMs = 1000;
// A caught bootloader's reply may begin this long after its wait began and
// still be this exchange's answer: a real line (a busy motor, an adapter that
// holds bytes back) delivers a reply up to some 3 s later than its time.
constexpr std::uint32_t kLateReplyWindowMs = 4000;

// First bytes of the bootloader's reply frames (0xA0 + command number).
bool IsReplyFirstByte(std::uint8_t b) { return b >= motor::BL_FRAME_BASE && b <= motor::BL_FRAME_BASE + 0x0F; }

// The rest of a reply frame whose first byte has been read: length byte,
// data, checksum; false when the checksum does not fit. frame gets every byte.
bool ReadFrameBody(TSerCom& port, std::uint8_t first, int timeoutMs, std::uint8_t (&data)[16], int& count,
                   std::vector<std::uint8_t>& frame) {
  frame.assign(1, first);
  const std::uint8_t length = port.ReadByte(timeoutMs);
  frame.push_back(length);
  count = length & 0x0F;
  unsigned sum = first + static_cast<unsigned>(count);
  for (int i = 0; i < count; ++i) {
    data[i] = port.ReadByte(timeoutMs);
    frame.push_back(data[i]);
    sum += data[i];
  }
  frame.push_back(port.ReadByte(timeoutMs));
  sum += frame.back();
  return sum % 256 == 0;
}

std::string HexByte(std::uint8_t b) {
  static const char digits[] = "0123456789ABCDEF";
  return std::string("0x") + digits[b >> 4] + digits[b & 0x0F];
}

void QueueFrame(TSerCom& port, std::uint8_t first, const std::uint8_t* data, int length) {
  if (length < 0 || length > motor::MAX_FRAME_LENGTH || (length > 0 && data == nullptr)) {
    throw TErr(0, "Invalid frame length " + std::to_string(length));
  }
  motor::SendFrameOn(port, first, data, length);
}

std::uint8_t FirstByte(int command) { return static_cast<std::uint8_t>(motor::BL_FRAME_BASE + command); }

}  // namespace

void TVexLoad::SendFrame(int command, const std::uint8_t* data, int length) {
  SendRawFrame(FirstByte(command), data, length);
}

void TVexLoad::SendRawFrame(std::uint8_t first, const std::uint8_t* data, int length) {
  if (lateRepliesAwaited) {
    ++requestsThisAttempt;
    if (!bringingBack) DropWaitingReplies(first);
  }
  QueueFrame(Port(), first, data, length);
  if (!lateRepliesAwaited) return;
  // A new exchange: its answer is a reply with the same first byte.
  inputSeenAtRequest = inputSeen;
  dueReplies.assign(1, ReplyKind{first, 0});
  std::vector<std::uint8_t> frame{first, static_cast<std::uint8_t>(length)};
  if (length > 0) frame.insert(frame.end(), data, data + length);
  frame.push_back(motor::FrameChecksum(first, data, length));
  NoteSent(frame.data(), frame.size());
}

int TVexLoad::ReadFrame(std::uint8_t first, int errorNumber, int timeoutMs, std::uint8_t* out, int& count) {
  const std::string errorText = "Error sending command: " + std::to_string(errorNumber);
  return motor::ReadReplyOn(Port(), first, timeoutMs, out, count, [&errorText] { return TErr(0, errorText); });
}

int TVexLoad::ReadReply(int command, int timeoutMs, std::uint8_t* out) {
  return lateRepliesAwaited ? AwaitReply(command, timeoutMs, out) : ReadReplyOnce(command, timeoutMs, out);
}

bool TVexLoad::InputWaiting() {
  TSerCom& port = Port();
  if (port.RxCount() == 0 && port.InQueue() == 0) return false;
  ++inputSeen;
  return true;
}

void TVexLoad::NoteSent(const std::uint8_t* data, std::size_t length) {
  if (lateRepliesAwaited) sentSinceReply.insert(sentSinceReply.end(), data, data + length);
}

int TVexLoad::AwaitReply(int command, int timeoutMs, std::uint8_t* out) {
  int value = 0;
  if (WaitReply(FirstByte(command), timeoutMs, out, kLateReplyWindowMs, value) == ReplyWait::Taken) return value;
  throw TSerErr(3, "Error recving data");
}

TVexLoad::ReplyWait TVexLoad::WaitReply(std::uint8_t first, int timeoutMs, std::uint8_t* out, std::uint32_t windowMs,
                                        int& value) {
  TSerCom& port = Port();
  const std::string errorText = "Error sending command: " + std::to_string(first - motor::BL_FRAME_BASE);
  const std::uint32_t start = platform::GetTickCount();
  for (;;) {
    // Nothing of the reply yet: it may still come, late, until the window closes.
    while (!InputWaiting()) {
      if (platform::GetTickCount() - start >= windowMs) return ReplyWait::WindowClosed;
      platform::Sleep(1);
    }
    const std::uint32_t began = platform::GetTickCount();
    const std::uint8_t b = port.ReadByte(timeoutMs);
    if (DropCatchAnswer(b, first)) continue;
    std::uint8_t data[16] = {};
    int count = 0;
    std::vector<std::uint8_t> frame;
    // Bytes that are no whole reply are the protocol fault they always were.
    if (!IsReplyFirstByte(b) || !ReadFrameBody(port, b, timeoutMs, data, count, frame)) throw TErr(0, errorText);
    if (b != first) {
      DropStaleOrFail(frame, first);
      continue;
    }
    TakeReply(frame);
    replyBeganAfterMs = began - start;
    if (out) std::memcpy(out, data, static_cast<std::size_t>(count));
    platform::Sleep(motor::REPLY_PAUSE_MS);
    value = count > 0 ? data[0] : 0;
    return ReplyWait::Taken;
  }
}

void TVexLoad::TakeReply(const std::vector<std::uint8_t>& frame) {
  const std::uint8_t first = frame[0];
  if (!dueReplies.empty() && dueReplies.front().first == first) dueReplies.erase(dueReplies.begin());
  // The bootloader answers in the order it was asked, and the line keeps
  // that order: what an earlier exchange was owed has come by now, or never
  // comes. Only one of the same kind may be this one or the owed one.
  const auto owed = std::find_if(owedReplies.begin(), owedReplies.end(),
                                 [first](const ReplyKind& r) { return r.first == first; });
  if (owed != owedReplies.end()) {
    owedReplies.erase(owed);
  } else {
    owedReplies.clear();
  }
  lastReply = frame;
  sentSinceReply.clear();
}

bool TVexLoad::CouldBeProvoked(std::uint8_t first) const {
  return motor::HoldsFrame(sentSinceReply.data(), sentSinceReply.size(), first);
}

bool TVexLoad::DropOwed(std::uint8_t first) {
  const auto owed = std::find_if(owedReplies.begin(), owedReplies.end(),
                                 [first](const ReplyKind& r) { return r.first == first; });
  if (owed == owedReplies.end()) return false;
  const std::uint32_t tail = owed->tail;
  owedReplies.erase(owed);
  SkipBytes(tail);
  return true;
}

void TVexLoad::SkipBytes(std::uint32_t n) {
  TSerCom& port = Port();
  for (std::uint32_t i = 0; i < n; ++i) port.ReadByte(motor::BLOCK_BYTE_TIMEOUT_MS);
}

void TVexLoad::DropStaleOrFail(const std::vector<std::uint8_t>& frame, std::uint8_t awaited) {
  const std::uint8_t b = frame[0];
  // The late answer of an exchange that broke off.
  if (!DropOwed(b)) {
    if (lastReply.size() < frame.size() || !std::equal(frame.begin(), frame.end(), lastReply.begin()) ||
        CouldBeProvoked(b)) {
      // Nothing asked for this reply: the bootloader is not where this
      // exchange thinks it is (it may have taken a payload for frames), so
      // nothing it says next is this exchange's answer.
      Log("Unexpected reply: " + HexByte(b) + " while awaiting " + HexByte(awaited));
      throw TSerErr(3, "Communication error");
    }
    // The line brought the reply just read once more.
    SkipBytes(static_cast<std::uint32_t>(lastReply.size() - frame.size()));
    lastReply.clear();
  }
  Log("Stale reply dropped: " + HexByte(b) + " while awaiting " + HexByte(awaited));
}

void TVexLoad::DropWaitingReplies(std::uint8_t request) {
  // What waits came before the request and is no answer to it, not even a
  // reply of the kind it asks for (a copy of the last one, say).
  TSerCom& port = Port();
  while (InputWaiting()) {
    const std::uint8_t b = port.ReadByte(kBaudTimeoutMs);
    if (DropCatchAnswer(b, request) || !IsReplyFirstByte(b)) continue;
    std::uint8_t data[16] = {};
    int count = 0;
    std::vector<std::uint8_t> frame;
    if (ReadFrameBody(port, b, kBaudTimeoutMs, data, count, frame)) DropStaleOrFail(frame, request);
  }
}

bool TVexLoad::AwaitGreeting() {
  TSerCom& port = Port();
  const std::uint8_t hello = FirstByte(motor::BL_HELLO);
  const std::uint32_t start = platform::GetTickCount();
  for (;;) {
    while (!InputWaiting()) {
      if (platform::GetTickCount() - start >= kLateReplyWindowMs) return false;
      platform::Sleep(1);
    }
    const std::uint8_t b = port.ReadByte(kBaudTimeoutMs);
    // Bytes that begin no reply (the rest of a block read, damage) are passed over.
    if (DropCatchAnswer(b, hello) || !IsReplyFirstByte(b)) continue;
    std::uint8_t data[16] = {};
    int count = 0;
    std::vector<std::uint8_t> frame;
    if (!ReadFrameBody(port, b, kBaudTimeoutMs, data, count, frame)) continue;
    if (b == hello) {
      TakeReply(frame);
      platform::Sleep(motor::REPLY_PAUSE_MS);
      return true;
    }
    // What the bootloader said of a payload that the filler may have completed.
    if (b == motor::BL_FRAME_BASE + motor::BL_DONE && statusWhileBringingBack < 0) {
      statusWhileBringingBack = count > 0 ? data[0] : 0;
    }
    // A late block read brings its block behind it.
    DropOwed(b);
    Log("Stale reply dropped: " + HexByte(b) + " while awaiting " + HexByte(hello));
  }
}

bool TVexLoad::DropCatchAnswer(std::uint8_t b, std::uint8_t awaited) {
  // A greeting may catch the bootloader before its answer to the catch
  // pattern is through: that byte can come seconds later, wherever the line
  // puts it, and begins none of the replies awaited.
  if (b != static_cast<std::uint8_t>(answerByte) || b == awaited) return false;
  Log("Late catch answer dropped: " + HexByte(b));
  return true;
}

int TVexLoad::ReadReplyOnce(int command, int timeoutMs, std::uint8_t* out) {
  TSerCom& port = Port();
  // Give the bootloader up to 200 ms to start its reply before the blocking
  // read of the first three bytes begins.
  const std::uint32_t start = platform::GetTickCount();
  while (port.InQueue() == 0 && platform::GetTickCount() - start < kFirstByteWaitMs) platform::Sleep(1);
  port.Receive(3);
  int count = 0;
  return ReadFrame(FirstByte(command), command, timeoutMs, out, count);
}

int TVexLoad::ReadRawReply(std::uint8_t first, int timeoutMs, std::uint8_t* out) {
  int count = 0;
  return ReadFrame(first, first, timeoutMs, out, count);
}

void TVexLoad::ReadBlock(std::uint32_t address, std::uint8_t* buffer, int length) {
  TSerCom& port = Port();
  const std::uint32_t len = static_cast<std::uint32_t>(length) & 0xFFFF;
  const auto request = motor::BlockHeader(address, len);
  SendFrame(motor::BL_READ_BLOCK, request.data(), static_cast<int>(request.size()));
  // The block and its check word follow the reply frame as one reply.
  constexpr std::uint32_t kCheckWordBytes = 4;
  if (!dueReplies.empty()) dueReplies.front().tail = len + kCheckWordBytes;
  ReadReply(motor::BL_READ_BLOCK, 1000, nullptr);
  if (!motor::ReadBlockDataOn(port, buffer, len, booterVersion)) throw TErr(0, "CRC Error in data transfer");
  if (lateRepliesAwaited) {
    // A copy of this reply brings the block again.
    lastReply.insert(lastReply.end(), buffer, buffer + len);
    const std::uint32_t word = FlashCheckWord(booterVersion, buffer, len);
    for (std::uint32_t i = 0; i < kCheckWordBytes; ++i) lastReply.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
  }
}

void TVexLoad::SetUpdateBaud(int index) {
  if (index < 0 || index >= static_cast<int>(motor::UpdateBaudTable.size())) return;
  TSerCom& port = Port();
  port.SetTimeouts(true);
  const std::uint8_t data = static_cast<std::uint8_t>(index);
  SendFrame(motor::BL_SET_BAUD, &data, 1);
  ReadReply(motor::BL_SET_BAUD, kBaudTimeoutMs, nullptr);
  port.SetBaudRate(motor::UpdateBaudTable[static_cast<std::size_t>(index)]);
  SendFrame(motor::BL_HELLO, nullptr, 0);
  ReadReply(motor::BL_HELLO, kBaudTimeoutMs, nullptr);
}

int TVexLoad::ReadBooterVersionWord() {
  SendFrame(motor::BL_HELLO, nullptr, 0);
  ReadReply(motor::BL_HELLO, kQueryTimeoutMs, nullptr);
  std::uint8_t buffer[16] = {};
  SendFrame(motor::BL_INFO, nullptr, 0);
  ReadReply(motor::BL_INFO, kQueryTimeoutMs, buffer);
  return buffer[0] * 256 + buffer[1];
}

int TVexLoad::ReadBooterVersion() {
  std::uint8_t buffer[16] = {};
  SendFrame(motor::BL_INFO, nullptr, 0);
  ReadReply(motor::BL_INFO, kQueryTimeoutMs, buffer);
  return static_cast<std::int8_t>(buffer[2]);
}

int TVexLoad::ReadBooterHardware() {
  std::uint8_t buffer[16] = {};
  SendFrame(motor::BL_INFO, nullptr, 0);
  ReadReply(motor::BL_INFO, kQueryTimeoutMs, buffer);
  return static_cast<std::int8_t>(buffer[3]);
}

int TVexLoad::GetBootloaderInfo(std::uint8_t* infoBuffer) {
  if (!infoBuffer) return 0;
  // Filled before and not cleared since: the bytes are reused as they are.
  if (infoBuffer[2] != 0) return 1;

  std::uint8_t a[128] = {};
  SendFrame(motor::BL_INFO, nullptr, 0);
  ReadReply(motor::BL_INFO, kQueryTimeoutMs, a);
  std::memcpy(infoBuffer, a, 8);

  if (a[2] >= 20) {
    // Booters from version 20 on want their serial number written back, most
    // significant byte first, after it has been read least significant first.
    std::uint8_t b[16] = {};
    int count = 0;
    SendRawFrame(motor::BL_RAW_SERIAL_READ, nullptr, 0);
    ReadFrame(motor::BL_RAW_SERIAL_READ, motor::BL_RAW_SERIAL_READ, kQueryTimeoutMs, b, count);
    // A short answer would have the motor store zeros as its serial number.
    if (count < 4) throw TSerErr(3, "Error recving data");
    const std::uint8_t serial[4] = {b[3], b[2], b[1], b[0]};
    SendRawFrame(motor::BL_RAW_SERIAL_WRITE, serial, 4);
    ReadRawReply(motor::BL_RAW_SERIAL_WRITE, kQueryTimeoutMs, nullptr);
  }

  SendFrame(motor::BL_HELLO, nullptr, 0);
  ReadReply(motor::BL_HELLO, kQueryTimeoutMs, nullptr);
  fpgaChecksumBooter = (a[5] == 0x10 || a[5] == 0x20) ? static_cast<std::uint16_t>(a[8] * 256 + a[9]) : 0;
  return 1;
}
