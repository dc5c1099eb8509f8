// The file-transfer function codes: announce a file, stream its chunks, ask
// for missed ones and start the flashing.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "modbus/Calc_crc.h"
#include "modbus/Modbusprotocolmanager.h"
#include "platform/Clock.h"

namespace ModbusNB {

namespace {

// Every pause below is in clock milliseconds: platform::Sleep divides it by the clock scale, so a
// sped-up clock shortens them all alike.
constexpr std::uint32_t kChunkPauseMs = 100;
constexpr std::uint32_t kAfterLastChunkMs = 1000;
constexpr std::uint32_t kStartFlashingReplyPauseMs = 500;
constexpr std::uint32_t kFlashWaitPerItemMs = 10000;
constexpr std::uint32_t kFlashWaitStepMs = 1000;
constexpr std::uint32_t kFlashPositionStepMs = 2500;

// Writes the low 16 bits of v high byte first, e.g. 0x1234 becomes 0x12, 0x34; any higher bits are
// dropped without notice.
void Put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>((v >> 8) & 0xFFu);
  p[1] = static_cast<std::uint8_t>(v & 0xFFu);
}

// Big-endian over four bytes: 0x0A0B0C0D becomes 0A 0B 0C 0D.
void Put32(std::uint8_t* p, std::uint32_t v) {
  Put16(p, v >> 16);
  Put16(p + 2, v & 0xFFFFu);
}

// Header of a file-transfer request; returns the offset of its payload.
std::size_t PutHeader(std::uint8_t* f, int slave, std::uint8_t function, std::uint32_t payloadLength) {
  // Only the low byte of the slave address goes out, and the payload length is big-endian like the
  // other fields.
  f[0] = static_cast<std::uint8_t>(slave & 0xFF);
  f[1] = function;
  Put16(f + 2, payloadLength);
  return 4;
}

// Appends the CRC behind `length` bytes; returns the frame length.
int PutCrc(std::uint8_t* f, std::size_t length) {
  // The CRC goes out low byte first, unlike the big-endian fields; the buffer needs room for
  // length + 2 bytes.
  const std::uint16_t crc = ModbusFrameCrc(f, length);
  f[length] = static_cast<std::uint8_t>(crc & 0xFFu);
  f[length + 1] = static_cast<std::uint8_t>(crc >> 8);
  return static_cast<int>(length + 2);
}

// Share of the file sent, in whole percent. Signed, since resent chunks can
// take the count past the file's size.
std::int64_t SentPercent(std::uint32_t total, std::uint32_t sent) {
  if (total == 0) return 0;
  // For total 1000 and sent 250 this gives 1 - 750/1000 = 0.25, so 25; for sent 1500 it gives 150,
  // which the callers clamp to 100.
  const double share = 1.0 - (static_cast<double>(total) - static_cast<double>(sent)) / static_cast<double>(total);
  return static_cast<std::int64_t>(std::floor(100.0 * share));
}

}  // namespace

// The request carries the file type, a 16-bit chunk count and the 32-bit size. The 15-byte reply
// is judged twice: once for soundness into initiateSound_, once for the returned value.
// initiateSound_ is cleared first so that a failure leaves it false.
int TModbusProtocolManager::InitiateFileTransfer(int fileType, std::uint32_t size) {
  initiateSound_ = false;
  try {
    if (size == 0) throw std::invalid_argument("illegal argument");
    ClearFrame();
    std::uint8_t* f = Frame.get();
    const std::size_t p = PutHeader(f, SlaveAddress.load(), modbusif::FC_INITIATE_FILE_TRANSFER, 7);
    f[p] = static_cast<std::uint8_t>(fileType & 0xFF);
    // Rounds up: a size of two chunks and one byte gives three.
    const std::uint32_t chunks = std::max<std::uint32_t>(1, (size + modbusif::CHUNK_SIZE - 1) / modbusif::CHUNK_SIZE);
    // A count beyond 16 bits would go out cut short: as none at all for 65,536.
    if (chunks > 0xFFFFu) throw std::invalid_argument("illegal argument");
    Put16(f + p + 1, chunks);
    Put32(f + p + 3, size);
    const int length = PutCrc(f, p + 7);
    SendRequest(f, length);
    ReceiveResponse(f, 15, true);
    initiateSound_ = InitiateReplySound(f, 15, SlaveAddress.load());
    return ParseInitiateReply(f, 15, SlaveAddress.load());
  } catch (...) {
    // Every failure here, the argument checks included, goes on through ThrowReceiveError.
    ThrowReceiveError();
  }
}

// Sends one chunk as its wire number followed by n bytes and reads no reply. False means the
// arguments were refused or building or sending threw, and the caller then notes the chunk as
// missed.
bool TModbusProtocolManager::SendTransferData(std::uint16_t wireNo, const std::uint8_t* data, std::uint16_t n) {
  try {
    if (data == nullptr || n == 0 || n > modbusif::CHUNK_SIZE) throw std::invalid_argument("illegal argument");
    ClearFrame();
    std::uint8_t* f = Frame.get();
    const std::size_t p = PutHeader(f, SlaveAddress.load(), modbusif::FC_TRANSFER_DATA, n + 2u);
    Put16(f + p, wireNo);
    std::memcpy(f + p + 2, data, n);
    const int length = PutCrc(f, p + 2 + n);
    SendRequest(f, length);
    return true;
  } catch (...) {
    return false;
  }
}

// Walks the chunks of fileType from the first match and stops at the first chunk of another type,
// so a type's chunks must sit together in Chunks. The wire counter starts at 0 and counts every
// place in that run. Returns true whenever the type has chunks, even if sends failed or a halt cut
// the run short; sent grows by the bytes of each chunk that went out.
bool TModbusProtocolManager::TransferData(int fileType, std::uint32_t total, std::uint32_t& sent, bool missedOnly) {
  auto it = std::find_if(Chunks.begin(), Chunks.end(), [fileType](const auto& c) { return c.second->fileType == fileType; });
  bool result = false;
  if (it != Chunks.end()) {
    result = true;
    std::uint16_t wire = 0;
    for (; it != Chunks.end() && it->second->fileType == fileType; ++it) {
      if (Halted()) break;
      const std::uint16_t number = it->first;
      // With an empty MissedChunks a missedOnly pass sends every chunk again.
      if (missedOnly && !MissedChunks.empty()) {
        const bool listed = std::any_of(MissedChunks.begin(), MissedChunks.end(),
                                        [number](const auto& m) { return m.second == number; });
        if (!listed) {
          // A skipped chunk still takes up its wire number, so each chunk that is sent keeps the
          // number of its place in the run.
          ++wire;
          continue;
        }
      }
      const FirmwareChunk& chunk = *it->second;
      // A chunk larger than CHUNK_SIZE is refused by SendTransferData and lands in MissedChunks on
      // every pass.
      const std::uint16_t n = static_cast<std::uint16_t>(chunk.bytes.size());
      if (SendTransferData(wire, chunk.bytes.data(), n)) {
        sent += n;
        ChunksSent.fetch_add(1);
        Progress(std::min<std::int64_t>(SentPercent(total, sent), 100));
      } else {
        // The failed chunk is noted under its number, with the wire number it was sent as.
        MissedChunks[number] = wire;
      }
      // Checked again so that a halt after this send skips the pause.
      if (Halted()) break;
      ++wire;
      platform::Sleep(kChunkPauseMs);
    }
  }
  // The closing pause is skipped after a halt, so stopping returns at once.
  if (!Halted()) platform::Sleep(kAfterLastChunkMs);
  return result;
}

// Asks with an empty payload and reads the reply in two steps: four bytes first, the last of them
// the data length n, then n data bytes and the two CRC bytes. statusDamaged_ is reset before each
// request so that it only describes this call's reply.
int TModbusProtocolManager::GetFileStatus() {
  if (Port == nullptr || !Frame) return FT_BAD_REPLY;
  try {
    ClearFrame();
    std::uint8_t* f = Frame.get();
    const std::size_t p = PutHeader(f, SlaveAddress.load(), modbusif::FC_GET_FILE_STATUS, 0);
    statusDamaged_ = false;
    SendRequest(f, PutCrc(f, p));
    ReceiveResponse(f, 4, false);
    // The flag in the function byte marks an exception reply, which is one byte longer than the
    // four already read.
    if ((f[1] & modbusif::FC_EXCEPTION_FLAG) != 0) {
      // Five bytes in all when it is a refusal; otherwise a damaged reply.
      ReceiveResponse(f + 4, 1, false);
      if (IsExceptionReply(f, 5, SlaveAddress.load())) {
        // Kept for SendStartFlashing, which will not count a start as accepted while
        // lastException_ is set; nothing here clears it.
        lastException_ = ExceptionReply{f[1], f[2]};
        MessageLog.Add(L"DoFirmware, GetFileStatus refused by an exception reply");
      } else {
        statusDamaged_ = true;
      }
      return FT_BAD_REPLY;
    }
    // n is one byte, so the whole reply is at most 4 + 255 + 2 = 261 bytes.
    const int n = f[3];
    ReceiveResponse(f + 4, n + 2, false);
    const std::size_t length = 4u + static_cast<std::size_t>(n) + 2u;
    const FileStatusReply reply = ParseFileStatusReply(f, length, SlaveAddress.load());
    if (!reply.usable) {
      // Another slave's reply, or one behind noise, is not the device's
      // answer: the download asks again, as for a damaged one.
      statusDamaged_ = true;
      return FT_BAD_REPLY;
    }
    // Whatever its status byte says, a reply whose CRC fails is damaged; the
    // download asks again.
    statusDamaged_ = !reply.crcOk;
    int result = reply.status;
    // Only a status of 0 is turned into FT_CRC_ERROR when the CRC over the 4 + n bytes before it
    // fails; other statuses pass through.
    if (result == 0 && !CheckResponseCrc(f, 4 + n)) result = FT_CRC_ERROR;
    // An entry already listed keeps the wire number it was noted with.
    for (std::uint16_t number : reply.missed) MissedChunks.emplace(number, number);
    return result;
  } catch (...) {
    ThrowReceiveError();
  }
}

// An unknown file type is announced with size 0. True needs the device's acceptance and no abort
// raised during the whole exchange, the wait included.
bool TModbusProtocolManager::StartFlashing(int fileType, std::uint16_t position) {
  if (AbortFlag.load() || !FirmwareInfo) return false;
  auto info = BlockInfos.find(fileType);
  const std::uint32_t size = info == BlockInfos.end() ? 0u : static_cast<std::uint32_t>(info->second.totalBytes);
  const bool accepted = SendStartFlashing(size, position) == 0;
  return accepted && !AbortFlag.load();
}

// Payload after the 4-byte header: size at 4, the variant's byte count at 8, information bytes at
// 12, six zero bytes at 16, image address at 22, image size at 26, image kind at 28, image CRC at
// 29, the erase count and areas from 31, then the extra count and bytes: 29 + n + m payload bytes.
// The fixed offsets assume a 4-byte header.
int TModbusProtocolManager::SendStartFlashing(std::uint32_t size, std::uint16_t position) {
  if (AbortFlag.load() || Port == nullptr || !Frame || !FirmwareInfo) return FT_BAD_REPLY;
  try {
    const S_firmware_info& info = *FirmwareInfo;
    const std::uint32_t n = info.EraseCount;
    const std::uint32_t m = info.ExtraCount;
    ClearFrame();
    std::uint8_t* f = Frame.get();
    const std::size_t p = PutHeader(f, SlaveAddress.load(), modbusif::FC_START_FLASHING, 29 + n + m);
    Put32(f + p, size);
    std::uint32_t variantBytes = 0;
    // Variants 1 and 4 send 0, 2 the MAX10 bytes, 3 the Lattice bytes, and any other value the EPP
    // bytes.
    switch (HardwareVariant.load()) {
      case 1: case 4: variantBytes = 0; break;
      case 2: variantBytes = info.Max10Bytes; break;
      case 3: variantBytes = info.LatticeBytes; break;
      default: variantBytes = info.EppBytes; break;
    }
    Put32(f + 8, variantBytes);
    Put32(f + 12, info.InfoBytes);
    std::memset(f + 16, 0, 6);
    Put32(f + 22, info.ImageAddress);
    Put16(f + 26, info.ImageSize);
    f[28] = info.ImageKind;
    Put16(f + 29, info.ImageCrc);
    // Both counts come from one-byte fields, so each fits its single wire byte; EraseAreas holds
    // 255 and ExtraBytes 256, enough for any count.
    f[31] = static_cast<std::uint8_t>(n);
    std::memcpy(f + 32, info.EraseAreas, n);
    f[32 + n] = static_cast<std::uint8_t>(m);
    std::memcpy(f + 33 + n, info.ExtraBytes, m);
    const int length = PutCrc(f, 33 + n + m);
    // The last abort check before anything is sent, so a late abort sends nothing.
    if (AbortFlag.load()) return FT_BAD_REPLY;
    SendRequest(f, length);
    ClearFrame();
    // The frame is cleared and a 500 ms pause given before the 7-byte reply is read into it.
    platform::Sleep(kStartFlashingReplyPauseMs);
  } catch (...) {
    ThrowReceiveError();
  }
  // Only the device's own, sound acceptance is one. A reply that is lost,
  // late, split, damaged, another slave's or behind noise decides nothing:
  // the device may have taken the job all the same, and the caller asks it.
  bool accepted = false;
  try {
    std::uint8_t* f = Frame.get();
    ReceiveResponse(f, 7, true);
    accepted = !lastException_ && StartReplyAccepts(f, 7, SlaveAddress.load());
  } catch (...) {
    MessageLog.Add(L"DoFirmware, SendStartFlashing no reply to the start of flashing");
  }
  if (!accepted) return FT_BAD_REPLY;
  try {
    // Waits only after a sound acceptance; a failure while waiting goes on through
    // ThrowReceiveError.
    WaitFlashProgress(position);
  } catch (...) {
    ThrowReceiveError();
  }
  return 0;
}

// Only for MOTOR_TYPE_ALT: reports progress against a budget of 10000 ms per flash item, counting
// 2500 ms for each position before this one, and waits up to 10000 clock ms in 1000 ms steps.
// Example: four items, position 3: budget 40000, elapsed starts at 5000, the first step reports 15
// and the last report is 25.
void TModbusProtocolManager::WaitFlashProgress(std::uint16_t position) {
  if (MotorType.load() != modbusif::MOTOR_TYPE_ALT) return;
  const std::uint32_t items = static_cast<std::uint32_t>(std::max(1, FlashItemCount.load()));
  const double budget = static_cast<double>(kFlashWaitPerItemMs) * items;
  // Position 0 starts from an empty bar.
  if (position == 0) Progress(0);
  if (Port != nullptr) {
    try {
      // The register is read once; its value and any error are thrown away.
      const int reg = modbusif::FlashProgressRegister(MotorType.load());
      (void)ReadRegister(reg, RegisterSize(reg));
    } catch (...) {
    }
  }
  std::uint64_t elapsed = position == 0 ? 0 : static_cast<std::uint64_t>(position - 1) * kFlashPositionStepMs;
  const std::uint32_t start = platform::GetTickCount();
  // Unsigned subtraction keeps the elapsed time right across the wrap of the 32-bit tick.
  while (!AbortFlag.load() && platform::GetTickCount() - start <= kFlashWaitPerItemMs) {
    platform::Sleep(kFlashWaitStepMs);
    elapsed += kFlashWaitStepMs;
    Progress(std::min<std::int64_t>(static_cast<std::int64_t>(std::floor(100.0 * static_cast<double>(elapsed) / budget)), 100));
  }
  // The closing value depends only on the item count, not on the position or the time waited.
  Progress(static_cast<std::int64_t>(std::floor(100.0 * kFlashWaitPerItemMs / budget)));
}

}  // namespace ModbusNB
