// The classic flash road of booter types 0 to 5: link test, erase, data and
// EPP writes, start of the application. Every written block is removed from
// the block list, so a retried attempt resumes with the blocks still unwritten.
#include <algorithm>
#include <string>
#include <vector>

#include "loader/Atmega162fix.h"
#include "loader/Tvexload.h"
#include "loader/shared/Checksums.h"
#include "loader/shared/Frameformat.h"
#include "platform/Clock.h"

namespace {

constexpr unsigned kFixedTimeoutMs = 600;
constexpr int kAckTimeoutMs = 1000;
constexpr int kEraseAckTimeoutMs = 2000;
constexpr int kDataDoneTimeoutMs = 2000;
constexpr int kFlashDoneTimeoutMs = 1000;
constexpr int kEraseDoneTimeoutMs = 2000;      // booter type 2, per wait
constexpr int kEraseDoneShortTimeoutMs = 500;  // booter types 3 and 5
// Booter type 2 gives no completion progress: the percent is the time since
// the erase began against the longest erase it takes.
constexpr double kEraseProgressSpanMs = 19000.0;
constexpr std::uint32_t kEraseTimeoutMs = 10000;
constexpr std::uint32_t kType5WritePauseMs = 80;
constexpr std::uint32_t kStartPauseBeforeMs = 2000;
constexpr std::uint32_t kStartPauseAfterMs = 1000;
// What completes a payload the bootloader may still wait for. Erased flash
// holds it already, and it begins no frame, so a bootloader that waits for
// no payload passes over it.
constexpr std::uint8_t kFillerByte = 0xFF;
// Booter type 2's erase completion is awaited one wait at a time, each as
// long as a reply read of the protocol waits for a reply to begin: 200 ms,
// then the port's time-outs of the flash road.
constexpr std::uint32_t kEraseWaitMs = 200 + kFixedTimeoutMs;
constexpr std::uint8_t kDoneReply = motor::BL_FRAME_BASE + motor::BL_DONE;

// The first block of booter type 1 carries a word at bytes 130 and 131 and
// its CRC in the last two bytes.
constexpr std::size_t kHeaderWordOffset = 130;
constexpr std::size_t kHeaderFixMinLength = kHeaderWordOffset + 2;
// A write carries at least its two trailing bytes.
constexpr std::uint32_t kMinWriteLength = 2;
constexpr std::uint32_t kMaxLengthField = 0xFFFF;

[[noreturn]] void Unwritable(std::uint32_t address, std::uint32_t length) {
  throw TErr(0, "Block of " + std::to_string(length) + " bytes at address " + std::to_string(address) +
                    " cannot be written");
}

}  // namespace

std::uint32_t TVexLoad::MaxWriteLength(bool lengthFieldMinus2) const {
  // One write goes out of the port's staging area in one piece, and the
  // frame states its length in 16 bits.
  const std::uint32_t stage = serialPort ? serialPort->StageLimit() : 0;
  return std::min(stage, kMaxLengthField + (lengthFieldMinus2 ? kMinWriteLength : 0));
}

void TVexLoad::CheckWritable(std::uint32_t address, std::uint32_t length, bool lengthFieldMinus2,
                             bool headerFix) const {
  if (length < kMinWriteLength || length > MaxWriteLength(lengthFieldMinus2)) Unwritable(address, length);
  if (headerFix && length < kHeaderFixMinLength) Unwritable(address, length);
}

bool TVexLoad::HeaderFixDue(std::uint32_t address) const { return ApplyHeaderFix && !HeaderFixDone && address == 0; }

void TVexLoad::RefuseUnwritablePackage() {
  if (bootloaderType < 0 || bootloaderType > 5) return;
  const std::uint16_t taken = HasDefaultsRecord ? TYPE_RM4 : TYPE_DATA;
  const int takenCount = HasDefaultsRecord ? rm4BlockCount : dataBlockCount;
  // Program data of the other kind only: erasing would leave the motor
  // without a program. Reported like a package that cannot be read.
  if (takenCount == 0 && dataBlockCount + rm4BlockCount > 0) {
    errorCode = -17;
    throw TErr(0, "File load error");
  }
  bool fixDue = ApplyHeaderFix && !HeaderFixDone;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const S_package_block h = blocks.Header(i);
    if (h.type == TYPE_ERASE && h.length == 0) Unwritable(h.Address(), 0);
    if (h.type == taken) {
      const bool fix = fixDue && bootloaderType == 1 && h.Address() == 0;
      if (fix) fixDue = false;
      CheckWritable(h.Address(), h.length, bootloaderType != 1 && bootloaderType != 2, fix);
    } else if (h.type == TYPE_EPPDATA && bootloaderType == 1) {
      CheckWritable(h.Address(), h.length, false, false);
    }
  }
}

void TVexLoad::TestConnection() {
  Port().SetFixedTimeouts(kFixedTimeoutMs);
  if (bootloaderType != 0) return;
  Status(LS_TEST_CONNECTION, 0);
  bool passed = false;
  try {
    // A write of 4096 bytes at address 0 whose data is the test pattern.
    const std::uint8_t header[5] = {0x00, 0x00, 0x00, 0x10, 0x00};
    const auto pattern = static_cast<std::uint32_t>(motor::TestPattern.size());
    OpenWrite(motor::BL_WRITE_BLOCK, header, 5, pattern);
    SendPayload(motor::TestPattern.data(), pattern);
    if (ReadPayloadStatus() == 0) {
      passed = ReadReply(motor::BL_DONE, kDataDoneTimeoutMs, nullptr) == motor::LINK_TEST_PASSED;
    }
  } catch (...) {
    passed = false;
  }
  if (!passed) throw TErr(0, "Error during communcation test");
}

void TVexLoad::EraseBlocks() {
  TSerCom& port = Port();
  const std::uint32_t eraseStart = platform::GetTickCount();
  std::size_t i = 0;
  while (i < blocks.size()) {
    const S_package_block h = blocks.Header(i);
    if (h.type != TYPE_ERASE) {
      ++i;
      continue;
    }
    if (h.length == 0) Unwritable(h.Address(), 0);
    if (bootloaderType != 2) Status(LS_ERASE_BLOCK, 0);
    const std::uint8_t area = blocks.Payload(i)[0];
    SendFrame(motor::BL_ERASE, &area, 1);
    const bool completionReported = bootloaderType == 2 || bootloaderType == 3 || bootloaderType == 5;
    if (completionReported && lateRepliesAwaited) dueReplies.push_back(ReplyKind{kDoneReply, 0});
    if (ReadReply(motor::BL_ERASE, kEraseAckTimeoutMs, nullptr) != 0) throw TErr(0, "Error sending block erase command");
    const std::uint32_t t0 = platform::GetTickCount();

    if (bootloaderType == 2) {
      for (;;) {
        // One wait at a time: each one that runs out reports progress and
        // sends the booter its zero byte. A stale reply on the way is
        // dropped within the wait.
        int status = 0;
        if (WaitReply(kDoneReply, kEraseDoneTimeoutMs, nullptr, kEraseWaitMs, status) == ReplyWait::WindowClosed) {
          // Nothing yet: the erase is still running.
          const std::uint32_t now = platform::GetTickCount();
          const double percent = static_cast<double>(now - eraseStart) / kEraseProgressSpanMs * 100.0;
          Status(LS_ERASE_PROGRESS, std::min(100, static_cast<int>(percent)));
          const std::uint8_t zero = 0x00;
          port.PutByte(zero);
          port.Send();
          NoteSent(&zero, 1);
          if (now - t0 > kEraseTimeoutMs) throw TErr(0, "Block erase timeout");
          continue;
        }
        if (status != 0) throw TErr(0, "Block erase timeout");
        break;
      }
    } else if (bootloaderType == 3 || bootloaderType == 5) {
      if (ReadReply(motor::BL_DONE, kEraseDoneShortTimeoutMs, nullptr) != 0) throw TErr(0, "Block erase timeout");
    }
    blocks.erase(i);
  }
}

void TVexLoad::WriteDataBlocks() {
  const std::uint16_t type = HasDefaultsRecord ? TYPE_RM4 : TYPE_DATA;
  const int total = HasDefaultsRecord ? rm4BlockCount : dataBlockCount;
  std::size_t i = 0;
  while (i < blocks.size()) {
    const S_package_block h = blocks.Header(i);
    if (h.type != type) {
      ++i;
      continue;
    }
    Status(LS_TRANSFER, total > 0 ? dataBlocksSent * 100 / total : 0);
    const int length = static_cast<int>(std::min<std::uint32_t>(h.length, 0x7FFFFFFF));
    switch (bootloaderType) {
      case 0: case 3: case 4: case 5: WriteBlock24(h.Address(), blocks.Payload(i), length); break;
      case 1: WriteBlock16(h.Address(), blocks.Payload(i), length); break;
      case 2: WriteBlockChecked(h.Address(), blocks.Payload(i), length); break;
      default: break;  // these booter types never write program data on this road
    }
    Status(LS_BLOCK_WRITTEN, 0);
    ++dataBlocksSent;
    blocks.erase(i);
    if (Terminated()) return;
  }
}

void TVexLoad::WriteEppDataBlocks() {
  const int total = eppDataBlockCount;
  std::size_t i = 0;
  while (i < blocks.size()) {
    const S_package_block h = blocks.Header(i);
    if (h.type != TYPE_EPPDATA) {
      ++i;
      continue;
    }
    Status(LS_EPP_PROGRESS, total > 0 ? eppBlocksSent * 100 / total : 0);
    // Only booter type 1 keeps EPP data; for the others the block is counted and dropped.
    if (bootloaderType == 1) {
      WriteEppBlock(h.Address(), blocks.Payload(i), static_cast<int>(std::min<std::uint32_t>(h.length, 0x7FFFFFFF)));
    }
    Status(LS_BLOCK_WRITTEN, 0);
    ++eppBlocksSent;
    blocks.erase(i);
    if (Terminated()) return;
  }
}

int TVexLoad::ReadPayloadStatus() {
  const int status = ReadReply(motor::BL_DONE, kDataDoneTimeoutMs, nullptr);
  // A status comes only once the whole payload is in: nothing is waited for now.
  fillerDue = 0;
  return status;
}

void TVexLoad::ReadWriteStatus() {
  const int transfer = ReadPayloadStatus();
  if (transfer != 0) throw TErr(0, "Error in data transfer: " + std::to_string(transfer));
  const int flash = ReadReply(motor::BL_DONE, kFlashDoneTimeoutMs, nullptr);
  if (flash != 0) throw TErr(0, "Error in flash write: " + std::to_string(flash));
}

void TVexLoad::OpenWrite(int command, const std::uint8_t* header, int headerLength, std::uint32_t payloadBytes) {
  SendFrame(command, header, headerLength);
  // From here on the bootloader may wait for the payload; should the write
  // break off before any data went out, the block stays unwritten and goes
  // out whole again on the next attempt, once the bootloader is back at its
  // frames.
  fillerDue = payloadBytes;
  if (lateRepliesAwaited) dueReplies.insert(dueReplies.end(), 2, ReplyKind{kDoneReply, 0});
  ReadReply(command, kAckTimeoutMs, nullptr);
  // An acknowledge later than its wait may come from a bootloader that has
  // given the payload up since and reads frames again: data that holds whole
  // frames would be carried out. The filler goes in its place, which such a
  // bootloader passes over and one still waiting stores as erased flash.
  if (lateRepliesAwaited && replyBeganAfterMs > static_cast<std::uint32_t>(kAckTimeoutMs)) {
    Log("Acknowledge " + std::to_string(replyBeganAfterMs) + " ms after its request: filler in place of the data");
    throw TSerErr(3, "Error recving data");
  }
}

void TVexLoad::WriteExchange(int command, const std::uint8_t* header, int headerLength, std::uint32_t payloadBytes,
                             std::optional<std::uint32_t> flashAddress, const std::function<void()>& sendPayload) {
  OpenWrite(command, header, headerLength, payloadBytes);
  blockDataOut = flashAddress;
  sendPayload();
  ReadWriteStatus();
  blockDataOut.reset();
}

void TVexLoad::SendPayload(const std::uint8_t* data, std::uint32_t length) {
  Port().WriteBlock(data, length);
  NoteSent(data, length);
}

bool TVexLoad::BringBackToFrames() {
  // An acknowledge that got lost (or came after its wait) leaves a bootloader
  // that took the header waiting for the payload, and so does a payload
  // that lost bytes on the line: a header sent now would become part of the
  // payload and the block would be stored shifted. Filler bytes complete
  // whatever it still waits for; the greeting behind them is answered once
  // it reads frames again. What comes before that answer (the statuses the
  // filler brings, the late answers of the broken-off exchange) is dropped,
  // the first status noted.
  const std::uint64_t seenAtRequest = inputSeenAtRequest;
  const std::uint32_t filler = fillerDue;
  fillerDue = 0;
  statusWhileBringingBack = -1;
  owedReplies.insert(owedReplies.end(), dueReplies.begin(), dueReplies.end());
  dueReplies.clear();
  if (filler > 0) {
    Log("Write broken off: " + std::to_string(filler) + " filler bytes to the bootloader");
  }
  bool answered = false;
  try {
    DiscardInput();
    TSerCom& port = Port();
    const std::vector<std::uint8_t> bytes(std::min<std::uint32_t>(filler, port.StageLimit()), kFillerByte);
    for (std::uint32_t sent = 0; sent < filler;) {
      const std::uint32_t n = std::min<std::uint32_t>(filler - sent, static_cast<std::uint32_t>(bytes.size()));
      SendPayload(bytes.data(), n);
      sent += n;
    }
    bringingBack = true;
    SendFrame(motor::BL_HELLO, nullptr, 0);
    bringingBack = false;
    answered = AwaitGreeting();
  } catch (...) {
    bringingBack = false;
    // The port is gone, or the answer was damaged: the attempt's own failure
    // is what counts.
  }
  if (!answered) {
    // The greeting's answer may still come.
    owedReplies.insert(owedReplies.end(), dueReplies.begin(), dueReplies.end());
    dueReplies.clear();
  }
  try {
    DiscardInput();
  } catch (...) {
  }
  return inputSeen != seenAtRequest;
}

void TVexLoad::WriteBlock24(std::uint32_t address, const std::uint8_t* data, int length) {
  const std::uint32_t l = static_cast<std::uint32_t>(length < 0 ? 0 : length);
  CheckWritable(address, l, true, false);
  // The length field leaves out the block's two trailing bytes.
  const auto header = motor::BlockHeader(address, l - 2);
  WriteExchange(motor::BL_WRITE_BLOCK, header.data(), static_cast<int>(header.size()), l, address, [&] {
    SendPayload(data, l);
    if (bootloaderType == 5) platform::Sleep(kType5WritePauseMs);
  });
}

void TVexLoad::WriteBlockChecked(std::uint32_t address, const std::uint8_t* data, int length) {
  const std::uint32_t l = static_cast<std::uint32_t>(length < 0 ? 0 : length);
  CheckWritable(address, l, false, false);
  const auto header = motor::BlockHeader(address, l);
  // The check word follows the block.
  WriteExchange(motor::BL_WRITE_BLOCK, header.data(), static_cast<int>(header.size()), l + 4, address, [&] {
    SendPayload(data, l);
    motor::SendCheckWordOn(Port(), booterVersion, data, l);
    const std::uint32_t word = FlashCheckWord(booterVersion, data, l);
    const std::uint8_t check[4] = {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
                                   static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 24)};
    NoteSent(check, 4);
  });
}

void TVexLoad::WriteBlock16(std::uint32_t address, std::uint8_t* data, int length) {
  const std::uint32_t l = static_cast<std::uint32_t>(length < 0 ? 0 : length);
  const bool fix = HeaderFixDue(address);
  CheckWritable(address, l, false, fix);
  if (fix) {
    // Done in place and once per package: a block written again after a port
    // failure goes out as already fixed.
    ApplyAtmega162Fix(data);
    const std::uint16_t word =
        static_cast<std::uint16_t>(((data[kHeaderWordOffset] << 8) | data[kHeaderWordOffset + 1]) + 2);
    data[kHeaderWordOffset] = static_cast<std::uint8_t>(word >> 8);
    data[kHeaderWordOffset + 1] = static_cast<std::uint8_t>(word);
    HeaderFixDone = true;
    const std::uint16_t crc = Crc16Xmodem(data, l - 2);
    data[l - 2] = static_cast<std::uint8_t>(crc >> 8);
    data[l - 1] = static_cast<std::uint8_t>(crc);
  }
  const std::uint8_t header[4] = {static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address),
                                  static_cast<std::uint8_t>(l >> 8), static_cast<std::uint8_t>(l)};
  WriteExchange(motor::BL_WRITE_BLOCK, header, 4, l, address, [&] { SendPayload(data, l); });
}

void TVexLoad::WriteEppBlock(std::uint32_t address, const std::uint8_t* data, int length) {
  const std::uint32_t l = static_cast<std::uint32_t>(length < 0 ? 0 : length);
  CheckWritable(address, l, false, false);
  const std::uint8_t header[4] = {static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address),
                                  static_cast<std::uint8_t>(l >> 8), static_cast<std::uint8_t>(l)};
  // EPP data knows no erase: a broken-off EPP write simply goes again.
  WriteExchange(motor::BL_LOAD_EPP, header, 4, l, std::nullopt, [&] { SendPayload(data, l); });
}

void TVexLoad::StartApplication() {
  platform::Sleep(kStartPauseBeforeMs);
  SendFrame(motor::BL_START_APP, nullptr, 0);
  platform::Sleep(kStartPauseAfterMs);
}
