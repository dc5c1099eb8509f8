/*
 * Encodes firmware package records into bytes and writes them, either all at once through
 * PackageBuilder or one at a time through PackageFileWriter. A record is a 12-byte little-endian
 * header (sync, type, 32-bit payload length, word1, word2), then the payload, then a CRC-16 over
 * both, stored high byte first. PackageBuilder keeps the records plus requested damage keyed by
 * record index. EncodeAt applies that damage each time bytes are produced, and Bytes and WriteFile
 * cut the tail to Size. PackageFileWriter counts the bytes it is given and keeps a failure flag
 * that stays set, which Close reports.
 */
#include "tools/Packagebuilder.h"

#include <algorithm>
#include <utility>

#include "loader/shared/Checksums.h"

namespace fwtools {

namespace {

void PutLe16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFFu));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Byte i holds bits 8i to 8i+7, so 0x0204 is written as 04 02 00 00.
void PutLe32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xFFu));
}

}  // namespace

// Byte offsets in the record are sync 0–1, type 2–3, length 4–7, word1 8–9, word2 10–11, and
// payload from 12. start lets a record be appended to a non-empty buffer while the CRC still
// covers only this record. The payload size is cut to 32 bits for the length field.
void AppendRecord(std::vector<std::uint8_t>& out, const PackageRecord& record) {
  const std::size_t start = out.size();
  PutLe16(out, record.sync);
  PutLe16(out, record.type);
  PutLe32(out, static_cast<std::uint32_t>(record.payload.size()));
  PutLe16(out, record.word1);
  PutLe16(out, record.word2);
  out.insert(out.end(), record.payload.begin(), record.payload.end());
  const std::uint16_t crc = Crc16XmodemContinue(0, out.data() + start, out.size() - start);
  // High byte first, so that the CRC over the whole record comes out 0.
  out.push_back(static_cast<std::uint8_t>(crc >> 8));
  out.push_back(static_cast<std::uint8_t>(crc & 0xFFu));
}

std::vector<std::uint8_t> EncodeRecord(const PackageRecord& record) {
  std::vector<std::uint8_t> out;
  out.reserve(record.payload.size() + RECORD_OVERHEAD);
  AppendRecord(out, record);
  return out;
}

bool InfoIdIs32Bit(int bootloaderType, const std::string& versionText) {
  if (bootloaderType == 7) return true;
  // An empty version text under booter type 2 counts as 32-bit, because it has no leading 'M'.
  if (bootloaderType == 2) return versionText.empty() || versionText[0] != 'M';
  return false;
}

// Example: booter 2, id 0x0204 and "V2.04" give 04 02 00 00 'V' '2' '.' '0' '4' 00, ten bytes.
// Booter 2 with "M1" gives 04 02 'M' '1' 00.
std::vector<std::uint8_t> InfoPayload(int bootloaderType, std::uint32_t firmwareId, const std::string& versionText) {
  std::vector<std::uint8_t> payload;
  if (InfoIdIs32Bit(bootloaderType, versionText))
    PutLe32(payload, firmwareId);
  else
    PutLe16(payload, static_cast<std::uint16_t>(firmwareId & 0xFFFFu));
  payload.insert(payload.end(), versionText.begin(), versionText.end());
  payload.push_back(0);
  return payload;
}

std::uint8_t PatternByte(std::uint32_t address) {
  // Mixes both address bytes so that a block written to the wrong address or
  // shifted by a byte does not compare equal.
  return static_cast<std::uint8_t>(((address * 31u) ^ (address >> 8) ^ 0x5Au) & 0xFFu);
}

std::vector<std::uint8_t> PatternPayload(std::uint32_t address, std::size_t length) {
  std::vector<std::uint8_t> payload(length);
  // address + i wraps at 32 bits, so a block near the top of the address space continues the
  // pattern from address 0.
  for (std::size_t i = 0; i < length; ++i) payload[i] = PatternByte(address + static_cast<std::uint32_t>(i));
  return payload;
}

PackageBuilder& PackageBuilder::Add(std::uint16_t type, std::uint16_t word1, std::uint16_t word2,
                                    std::vector<std::uint8_t> payload) {
  PackageRecord record;
  record.type = type;
  record.word1 = word1;
  record.word2 = word2;
  record.payload = std::move(payload);
  return Add(std::move(record));
}

PackageBuilder& PackageBuilder::Add(PackageRecord record) {
  records_.push_back(std::move(record));
  return *this;
}

PackageBuilder& PackageBuilder::AddInfo(int bootloaderType, int hardwareType, std::uint32_t firmwareId,
                                        const std::string& versionText) {
  return Add(TYPE_INFO, static_cast<std::uint16_t>(bootloaderType), static_cast<std::uint16_t>(hardwareType),
             InfoPayload(bootloaderType, firmwareId, versionText));
}

PackageBuilder& PackageBuilder::AddData(std::uint32_t address, std::vector<std::uint8_t> payload, std::uint16_t type) {
  return Add(type, static_cast<std::uint16_t>(address & 0xFFFFu), static_cast<std::uint16_t>(address >> 16),
             std::move(payload));
}

PackageBuilder& PackageBuilder::AddErase(std::uint8_t area) { return Add(TYPE_ERASE, 0, 0, {area}); }

// Marking the same index twice has no further effect. An index at or past the record count is
// never looked up by EncodeAt, so it changes nothing.
PackageBuilder& PackageBuilder::BreakCrc(std::size_t record) {
  badCrc_[record] = true;
  return *this;
}

// Replaces any earlier amount rather than adding to it.
PackageBuilder& PackageBuilder::TruncateLast(std::size_t bytes) {
  truncate_ = bytes;
  return *this;
}

PackageBuilder& PackageBuilder::ReverseFirstSync() {
  reverseFirstSync_ = true;
  return *this;
}

PackageBuilder& PackageBuilder::HugeLength(std::size_t record, std::uint32_t length) {
  hugeLength_[record] = length;
  return *this;
}

// The three kinds of damage touch separate bytes (0–1, 4–7 and the last byte), so their order does
// not matter. All of them are applied after EncodeRecord has computed the CRC over the true bytes.
std::vector<std::uint8_t> PackageBuilder::EncodeAt(std::size_t index) const {
  std::vector<std::uint8_t> bytes = EncodeRecord(records_[index]);
  if (index == 0 && reverseFirstSync_) std::swap(bytes[0], bytes[1]);
  if (badCrc_.count(index)) bytes.back() ^= 0xFFu;
  if (auto it = hugeLength_.find(index); it != hugeLength_.end())
    for (int i = 0; i < 4; ++i) bytes[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(it->second >> (8 * i));
  return bytes;
}

// Counts true payload sizes, so a HugeLength claim does not change it. If truncate_ is at least
// the total, the result is 0 and the output is empty.
std::uint64_t PackageBuilder::Size() const {
  std::uint64_t total = 0;
  for (const PackageRecord& r : records_) total += r.payload.size() + RECORD_OVERHEAD;
  return total > truncate_ ? total - truncate_ : 0;
}

std::vector<std::uint8_t> PackageBuilder::Bytes() const {
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(Size()));
  for (std::size_t i = 0; i < records_.size(); ++i) {
    const std::vector<std::uint8_t> bytes = EncodeAt(i);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  out.resize(static_cast<std::size_t>(Size()));
  return out;
}

// Streams record by record and cuts the record where the Size budget runs out, so the file matches
// Bytes() without holding the whole package in memory.
bool PackageBuilder::WriteFile(const std::string& path) const {
  PackageFileWriter writer(path);
  if (!writer.IsOpen()) return false;
  std::uint64_t left = Size();
  for (std::size_t i = 0; i < records_.size() && left > 0; ++i) {
    std::vector<std::uint8_t> bytes = EncodeAt(i);
    if (bytes.size() > left) bytes.resize(static_cast<std::size_t>(left));
    left -= bytes.size();
    writer.WriteBytes(bytes);
  }
  return writer.Close();
}

PackageFileWriter::PackageFileWriter(const std::string& path)
    : file_(std::fopen(path.c_str(), "wb")), failed_(file_ == nullptr) {}

// The destructor ignores Close's result, so callers who need to see a write error must call Close
// themselves. A second Close only reports failed_.
PackageFileWriter::~PackageFileWriter() { Close(); }

// Returns false at once when no file is open. Otherwise written_ counts every byte handed in, even
// after a failed fwrite, and failed_ stays set once true, so the return value reports every write
// so far, not just this one.
bool PackageFileWriter::WriteBytes(const std::vector<std::uint8_t>& bytes) {
  if (!file_) return false;
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) failed_ = true;
  written_ += bytes.size();
  return !failed_;
}

bool PackageFileWriter::Write(const PackageRecord& record) {
  // scratch_ is reused between calls, which avoids a new buffer for every record.
  scratch_.clear();
  AppendRecord(scratch_, record);
  return WriteBytes(scratch_);
}

bool PackageFileWriter::Close() {
  if (!file_) return !failed_;
  if (std::fclose(file_) != 0) failed_ = true;
  file_ = nullptr;
  return !failed_;
}

}  // namespace fwtools
