// Bootloader frames: first byte 0xA0 + command (or a raw byte), length, data,
// and a checksum that makes the byte sum 0 modulo 256. A reply repeats the
// first byte and carries its data count in the low four bits of its length byte.
#include <cstring>
#include <string>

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
// data, checksum; false when the checksum does not fit.
bool ReadFrameBody(TSerCom& port, std::uint8_t first, int timeoutMs, std::uint8_t (&data)[16], int& count) {
  count = port.ReadByte(timeoutMs) & 0x0F;
  unsigned sum = first + static_cast<unsigned>(count);
  for (int i = 0; i < count; ++i) {
    data[i] = port.ReadByte(timeoutMs);
    sum += data[i];
  }
  sum += port.ReadByte(timeoutMs);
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
  QueueFrame(Port(), FirstByte(command), data, length);
}

void TVexLoad::SendRawFrame(std::uint8_t first, const std::uint8_t* data, int length) {
  QueueFrame(Port(), first, data, length);
}

int TVexLoad::ReadFrame(std::uint8_t first, int errorNumber, int timeoutMs, std::uint8_t* out, int& count) {
  const std::string errorText = "Error sending command: " + std::to_string(errorNumber);
  return motor::ReadReplyOn(Port(), first, timeoutMs, out, count, [&errorText] { return TErr(0, errorText); });
}

int TVexLoad::ReadReply(int command, int timeoutMs, std::uint8_t* out) {
  return lateRepliesAwaited ? AwaitReply(command, timeoutMs, out) : ReadReplyOnce(command, timeoutMs, out);
}

int TVexLoad::AwaitReply(int command, int timeoutMs, std::uint8_t* out) {
  TSerCom& port = Port();
  const std::uint8_t first = FirstByte(command);
  const std::string errorText = "Error sending command: " + std::to_string(command);
  const std::uint32_t start = platform::GetTickCount();
  for (;;) {
    // Nothing of the reply yet: it may still come, late, until the window closes.
    while (port.RxCount() == 0 && port.InQueue() == 0) {
      if (platform::GetTickCount() - start >= kLateReplyWindowMs) throw TSerErr(3, "Error recving data");
      platform::Sleep(1);
    }
    const std::uint8_t b = port.ReadByte(timeoutMs);
    std::uint8_t data[16] = {};
    int count = 0;
    if (b == first) {
      if (!ReadFrameBody(port, b, timeoutMs, data, count)) throw TErr(0, errorText);
      if (out) std::memcpy(out, data, static_cast<std::size_t>(count));
      platform::Sleep(motor::REPLY_PAUSE_MS);
      return count > 0 ? data[0] : 0;
    }
    // A whole reply to another request (one that came after its own wait
    // had given up, or came twice) answers nothing here: it is dropped and
    // this exchange's reply is still awaited. Anything else is the protocol
    // fault it always was.
    if (!IsReplyFirstByte(b) || !ReadFrameBody(port, b, timeoutMs, data, count)) throw TErr(0, errorText);
    Log("Stale reply dropped: " + HexByte(b) + " while awaiting " + HexByte(first));
  }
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
  ReadReply(motor::BL_READ_BLOCK, 1000, nullptr);
  if (!motor::ReadBlockDataOn(port, buffer, len, booterVersion)) throw TErr(0, "CRC Error in data transfer");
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
