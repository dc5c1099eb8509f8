#pragma once
// Test equipment: describes firmware packages record by record and writes
// them as bytes or files, sound or deliberately broken. Used by the unit
// tests, the `makepackage` program, the demo and the benchmarks; never
// installed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "loader/shared/Packagefile.h"

namespace fwtools {

struct PackageRecord {
  std::uint16_t type = 0;
  std::uint16_t word1 = 0;
  std::uint16_t word2 = 0;
  std::vector<std::uint8_t> payload;
  // Only the first record's sync word is tested by the reader; a later record
  // with another word here still carries a valid CRC over it.
  std::uint16_t sync = PACKAGE_SYNC;
};

// Appends one encoded record (header, payload, big-endian CRC) to out.
void AppendRecord(std::vector<std::uint8_t>& out, const PackageRecord& record);
std::vector<std::uint8_t> EncodeRecord(const PackageRecord& record);

// True where the reader takes a 32-bit firmware id from the info payload:
// booter type 7, and booter type 2 unless the version text starts with 'M'
// (that family writes a 16-bit id right before its text).
bool InfoIdIs32Bit(int bootloaderType, const std::string& versionText);
// TYPE_INFO payload: the firmware id (16 or 32 bits as the reader expects for
// the booter type; a 16-bit id keeps only the low half) and the version text
// with its terminating zero.
std::vector<std::uint8_t> InfoPayload(int bootloaderType, std::uint32_t firmwareId, const std::string& versionText);
// A reproducible fill for data payloads: the byte for an absolute address, so
// that what a simulated motor stored can be compared with the package.
std::uint8_t PatternByte(std::uint32_t address);
std::vector<std::uint8_t> PatternPayload(std::uint32_t address, std::size_t length);

class PackageBuilder {
 public:
  PackageBuilder& Add(std::uint16_t type, std::uint16_t word1, std::uint16_t word2, std::vector<std::uint8_t> payload);
  PackageBuilder& Add(PackageRecord record);
  PackageBuilder& AddInfo(int bootloaderType, int hardwareType, std::uint32_t firmwareId,
                          const std::string& versionText);
  // Data and EPP blocks carry their target address in header words 1 and 2.
  PackageBuilder& AddData(std::uint32_t address, std::vector<std::uint8_t> payload, std::uint16_t type = TYPE_DATA);
  PackageBuilder& AddErase(std::uint8_t area);

  // Broken forms, applied when the bytes are produced.
  // Record k's stored CRC is wrong.
  PackageBuilder& BreakCrc(std::size_t record);
  // The file ends `bytes` early, inside the last record.
  PackageBuilder& TruncateLast(std::size_t bytes = 1);
  // The first sync word is stored in big-endian order (55 AA).
  PackageBuilder& ReverseFirstSync();
  // Record k's length field claims `length` bytes (the CRC stays that of the
  // true record).
  PackageBuilder& HugeLength(std::size_t record, std::uint32_t length = 0xFFFFFFFFu);

  std::size_t RecordCount() const { return records_.size(); }
  const std::vector<PackageRecord>& Records() const { return records_; }
  std::uint64_t Size() const;
  std::vector<std::uint8_t> Bytes() const;
  bool WriteFile(const std::string& path) const;

 private:
  std::vector<std::uint8_t> EncodeAt(std::size_t index) const;

  std::vector<PackageRecord> records_;
  std::map<std::size_t, bool> badCrc_;
  std::map<std::size_t, std::uint32_t> hugeLength_;
  std::size_t truncate_ = 0;
  bool reverseFirstSync_ = false;
};

// Writes records straight to a file, for packages too large to describe in
// memory first (benchmarks, big demo packages).
class PackageFileWriter {
 public:
  explicit PackageFileWriter(const std::string& path);
  ~PackageFileWriter();
  PackageFileWriter(const PackageFileWriter&) = delete;
  PackageFileWriter& operator=(const PackageFileWriter&) = delete;

  bool IsOpen() const { return file_ != nullptr; }
  bool Write(const PackageRecord& record);
  bool WriteBytes(const std::vector<std::uint8_t>& bytes);
  // Flushes and closes; false when any write failed.
  bool Close();
  std::uint64_t BytesWritten() const { return written_; }

 private:
  std::FILE* file_ = nullptr;
  std::uint64_t written_ = 0;
  bool failed_ = false;
  std::vector<std::uint8_t> scratch_;
};

}  // namespace fwtools
