#include "sim/Simflash.h"

#include "loader/shared/Checksums.h"
#include "loader/shared/Motorconstants.h"

namespace sim {

namespace {

constexpr std::uint32_t kAreaBytes = 0x10000;
// The two-byte erase form of the update library's jobs names a sector of the
// booter's own flash: sector 0 holds the bootloader, sector 2 (0x8000) the
// defaults record.
constexpr std::uint32_t kSectorShift = 14;
// Booter type 1 checks the header of its first block from this version on.
constexpr int kHeaderCheckVersion = 21;
// Bootloaders below this version keep their own code and their defaults
// record (at 0x3000, or 0x8000 on motor types 42 to 49) in the first 64 KiB,
// whose two halves their areas 1 and 2 erase as well as the 64 KiB areas of
// those numbers: their defaults job erases areas 2 and 1 before it writes the
// bootloader's image at 0 and the record behind it.
constexpr int kOwnSectorsVersion = 50;
constexpr std::uint32_t kBootHalfBytes = 0x8000;

bool LongFieldBooter(int type) { return type == 0 || type == 3 || type == 4 || type == 5; }

}  // namespace

bool FlashWork::HandleFrame(const Frame& f, std::uint64_t t) {
  const int type = m_.sc.bootloaderType;
  switch (f.first - motor::BL_FRAME_BASE) {
    case motor::BL_ERASE:
      if (f.data.size() == 1) {
        Erase(f.data[0], t);
      } else if (f.data.size() == 2) {
        EraseSector(static_cast<std::uint16_t>(f.data[0] << 8 | f.data[1]), t);
      }
      return true;
    case motor::BL_WRITE_BLOCK: {
      std::uint32_t address = 0;
      std::uint32_t field = 0;
      if (f.data.size() == 5 && type != 1) {
        address = static_cast<std::uint32_t>(f.data[0]) << 16 | static_cast<std::uint32_t>(f.data[1]) << 8 | f.data[2];
        field = static_cast<std::uint32_t>(f.data[3]) << 8 | f.data[4];
      } else if (f.data.size() == 4 && type == 1) {
        address = static_cast<std::uint32_t>(f.data[0]) << 8 | f.data[1];
        field = static_cast<std::uint32_t>(f.data[2]) << 8 | f.data[3];
      } else {
        return true;  // a header this booter type does not take: unanswered
      }
      if (m_.Fires(Fault::DiesAtWriteHeader)) {
        m_.Die(t);
        return true;
      }
      if (m_.Fires(Fault::NoWriteReply)) return true;
      if (!m_.Fires(Fault::WriteAckLost)) reply_(f.first, {}, t);
      // Types 0, 3, 4 and 5 state the length without the block's two trailing
      // bytes; type 2 sends its check word behind the block.
      if (LongFieldBooter(type)) {
        BeginWrite(false, address, field + 2u, field + 2u, t);
      } else if (type == 2) {
        BeginWrite(false, address, field + 4u, field, t);
      } else {
        BeginWrite(false, address, field, field, t);
      }
      return true;
    }
    case motor::BL_LOAD_EPP: {
      // Without data it announces an FPGA image, which is another road's.
      if (f.data.size() != 4) return false;
      if (m_.Fires(Fault::DiesAtWriteHeader)) {
        m_.Die(t);
        return true;
      }
      if (m_.Fires(Fault::NoWriteReply)) return true;
      const std::uint32_t address = static_cast<std::uint32_t>(f.data[0]) << 8 | f.data[1];
      const std::uint32_t length = static_cast<std::uint32_t>(f.data[2]) << 8 | f.data[3];
      if (!m_.Fires(Fault::WriteAckLost)) reply_(f.first, {}, t);
      BeginWrite(true, address, length, length, t);
      return true;
    }
    default:
      return false;
  }
}

void FlashWork::Erase(std::uint8_t area, std::uint64_t t) {
  const int type = m_.sc.bootloaderType;
  const std::uint8_t first = motor::BL_FRAME_BASE + motor::BL_ERASE;
  if (m_.Fires(Fault::EraseNoAck)) return;
  if (m_.Fires(Fault::RefuseErase)) {
    reply_(first, {1}, t);
    return;
  }
  m_.eraseLog.push_back(EraseRecord{ToMs(t), area, false, 0});
  m_.flashBeforeErase = m_.flash;
  m_.flash.Erase(static_cast<std::uint32_t>(area) * kAreaBytes, kAreaBytes);
  if (m_.sc.booterVersion < kOwnSectorsVersion && (area == 1 || area == 2)) {
    m_.flash.Erase(static_cast<std::uint32_t>(area - 1) * kBootHalfBytes, kBootHalfBytes);
  }
  const std::uint64_t done = t + MsToNs(m_.sc.eraseMs);
  if (type == 2 || type == 3 || type == 5) {
    // Accepted at once; the end of the erase is reported with BL_DONE.
    reply_(first, {0}, t);
    if (m_.Fires(Fault::EraseNoDone)) return;
    EraseEnd(m_.Fires(Fault::EraseFails) ? 1 : 0, done);
  } else {
    // These booters answer only once the area is erased.
    reply_(first, {0}, done);
  }
}

void FlashWork::EraseSector(std::uint16_t sector, std::uint64_t t) {
  const std::uint8_t first = motor::BL_FRAME_BASE + motor::BL_ERASE;
  if (m_.Fires(Fault::RefuseErase)) {
    reply_(first, {1}, t);
    return;
  }
  EraseRecord rec{ToMs(t), 0, true, sector};
  m_.eraseLog.push_back(rec);
  m_.flashBeforeErase = m_.flash;
  const std::uint32_t size = 1u << kSectorShift;
  m_.flash.Erase(static_cast<std::uint32_t>(sector) << kSectorShift, size);
  // Accepted at once, its end reported with BL_DONE, as the area erase of
  // booter types 2, 3 and 5.
  reply_(first, {0}, t);
  if (m_.Fires(Fault::EraseNoDone)) return;
  EraseEnd(m_.Fires(Fault::EraseFails) ? 1 : 0, t + MsToNs(m_.sc.eraseMs));
}

void FlashWork::EraseEnd(std::uint8_t status, std::uint64_t t) {
  if (m_.Fires(Fault::EraseEndOutOfTurn)) {
    // Not queued behind what comes next: it goes out on its own when due.
    heldEnds_.push_back(HeldEnd{status, t + MsToNs(m_.sc.replyLateMs)});
    return;
  }
  reply_(motor::BL_FRAME_BASE + motor::BL_DONE, {status}, t);
}

void FlashWork::Tick(std::uint64_t now) {
  // A motor that left its bootloader says nothing more of its erases.
  if (m_.mode != MotorMode::Bootloader) heldEnds_.clear();
  for (auto it = heldEnds_.begin(); it != heldEnds_.end();) {
    if (it->dueNs > now) {
      ++it;
      continue;
    }
    m_.SendAhead(FrameBytes(motor::BL_FRAME_BASE + motor::BL_DONE, {it->status}), it->dueNs);
    it = heldEnds_.erase(it);
  }
}

void FlashWork::BeginWrite(bool epp, std::uint32_t address, std::size_t bytes, std::uint32_t recordLength,
                           std::uint64_t t) {
  epp_ = epp;
  address_ = address;
  expected_ = bytes;
  length_ = recordLength;
  data_.clear();
  data_.reserve(bytes);
  heard_ = 0;
  lostBytes_ = 0;
  if (bytes > 0 && m_.Fires(Fault::PayloadBytesLost)) {
    lostFrom_ = bytes / 2;
    lostBytes_ = std::min<std::size_t>(m_.sc.payloadLostBytes, bytes - lostFrom_);
  }
  changeAt_ = bytes > 0 && m_.Fires(Fault::PayloadByteChanged) ? bytes / 2 : kNoChange;
  if (bytes == 0) {
    FinishWrite(t);
    return;
  }
  // Heard as the payload's first byte; its last one is then left over.
  if (m_.Fires(Fault::NoiseBeforePayload)) Feed(m_.sc.noiseByte, t, 0);
}

bool FlashWork::Feed(std::uint8_t b, std::uint64_t t, std::uint64_t quietNs) {
  if (m_.sc.payloadGapMs > 0 && quietNs >= MsToNs(m_.sc.payloadGapMs)) {
    // The rest of this payload is not coming (the program has moved on).
    Reset();
    return false;
  }
  const std::size_t at = heard_++;
  // Lost on the line: the bootloader never hears it and still counts it as to come.
  if (at >= lostFrom_ && at < lostFrom_ + lostBytes_) return true;
  data_.push_back(at == changeAt_ ? static_cast<std::uint8_t>(b ^ kChangedBits) : b);
  if (--expected_ == 0) FinishWrite(t);
  return true;
}

void FlashWork::Reset() {
  expected_ = 0;
  data_.clear();
}

void FlashWork::Done(int status, std::uint64_t t) {
  reply_(motor::BL_FRAME_BASE + motor::BL_DONE, {static_cast<std::uint8_t>(status)}, t);
}

void FlashWork::FinishWrite(std::uint64_t t) {
  expected_ = 0;
  const Scenario& sc = m_.sc;
  WriteRecord rec{ToMs(t), epp_, address_, length_, false, false, false, {}};
  Bytes block(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(length_, data_.size())));
  if (LongFieldBooter(sc.bootloaderType) && !epp_) block = data_;

  int transfer = 0;
  int flash = 0;
  if (sc.bootloaderType == 2 && !epp_) {
    // The check word follows the block, least significant byte first.
    std::uint32_t got = 0;
    for (int i = 0; i < 4; ++i) got |= static_cast<std::uint32_t>(data_[length_ + static_cast<std::size_t>(i)]) << (8 * i);
    const std::uint8_t none = 0;
    if (got != FlashCheckWord(sc.booterVersion, block.empty() ? &none : block.data(), length_)) transfer = 1;
  }
  if (sc.bootloaderType == 0 && !epp_ && address_ == 0 && block.size() == motor::TEST_PATTERN_LENGTH &&
      std::equal(block.begin(), block.end(), motor::TestPattern.begin())) {
    rec.linkTest = true;
    m_.writeLog.push_back(rec);
    Done(0, t);
    Done(m_.Fires(Fault::LinkTestFails) ? 0 : motor::LINK_TEST_PASSED, t);
    return;
  }
  if (sc.bootloaderType == 1 && !epp_ && address_ == 0 && sc.booterVersion >= kHeaderCheckVersion) {
    // The first block must carry the header fix: its last two bytes are the
    // CRC-16/XMODEM of the rest, high byte first.
    const bool good = block.size() >= 2 &&
                      Crc16Xmodem(block.data(), static_cast<std::uint32_t>(block.size() - 2)) ==
                          (block[block.size() - 2] << 8 | block[block.size() - 1]);
    if (!good) flash = sc.flashErrorStatus;
  }
  if (transfer == 0 && m_.Fires(Fault::TransferError)) transfer = sc.transferErrorStatus;
  if (transfer == 0 && flash == 0 && m_.Fires(Fault::FlashWriteError)) flash = sc.flashErrorStatus;
  if (transfer == 0 && flash == 0) {
    Bytes stored = block;
    // A flash cell that does not take its value: the write still reports success.
    if (!stored.empty() && m_.Fires(Fault::CorruptStore)) stored[stored.size() / 2] ^= 0x10;
    if (epp_) {
      m_.epp.Write(address_, stored);
    } else {
      rec.unerased = m_.flash.Program(address_, stored);
    }
    rec.stored = true;
  }
  rec.length = static_cast<std::uint32_t>(block.size());
  rec.data = block;
  m_.writeLog.push_back(rec);
  Done(transfer, t);
  // A block with a transfer error is not programmed, but the second status still comes.
  Done(flash, t + MsToNs(sc.flashWriteMs));
}

}  // namespace sim
