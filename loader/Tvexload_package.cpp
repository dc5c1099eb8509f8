// The classic loader's package reader.
#include <fstream>
#include <memory>
#include <new>

#include "loader/Tvexload.h"
#include "platform/Fileimage.h"
#include "platform/Files.h"

namespace {

// Records the walk can step over by their length fields alone, without
// checking them: enough to size the block list in one allocation.
std::size_t CountRecords(const std::uint8_t* buffer, std::size_t size) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (size - pos >= RECORD_OVERHEAD) {
    const std::uint64_t length = DecodeBlockHeader(buffer + pos).length;
    if (length > size - pos - RECORD_OVERHEAD) break;
    pos += static_cast<std::size_t>(length) + RECORD_OVERHEAD;
    ++count;
  }
  return count;
}

}  // namespace

void TVexLoad::LoadPackage(const std::string& path) {
  blocks.clear();
  infoBlockLoaded = false;

  // A folder opens like a file on some systems and then reads nothing; it is
  // as unreadable as a missing file.
  std::ifstream file;
  if (platform::FileExists(path)) file.open(path, std::ios::binary);
  if (!file.is_open()) throw TErr(0, "Error reading the file");

  std::uint8_t first[2] = {};
  file.read(reinterpret_cast<char*>(first), 2);
  // No complete first word (empty or one-byte file) or another first word:
  // not a package. Nothing of the earlier package state changes, so that
  // "-V" on such a file shows what the loader held before.
  if (file.gcount() != 2 || (first[0] | (first[1] << 8)) != PACKAGE_SYNC) return;

  Log(".zpk file read: " + path);

  file.clear();
  file.seekg(0, std::ios::end);
  const std::streamoff end = file.tellg();
  file.seekg(0, std::ios::beg);
  if (end < 0 || !file) throw TErr(0, "Error reading the file");

  platform::FileImage buffer = platform::AllocateFileImage(static_cast<std::size_t>(end));
  if (!buffer) throw TErr(0, "Error reading the file");
  file.read(reinterpret_cast<char*>(buffer.get()), static_cast<std::streamsize>(end));
  // Parse what was actually read: the file may have shrunk since its size was taken.
  const std::size_t size = static_cast<std::size_t>(file.gcount());
  file.close();

  // The file image itself holds the blocks; each entry is a view of one
  // record, so a package costs its own size once, however small its records.
  const std::uint8_t* image = buffer.get();
  try {
    blocks.Adopt(std::move(buffer), CountRecords(image, size));
  } catch (const std::bad_alloc&) {
    throw TErr(0, "Error reading the file");
  }
  std::size_t pos = 0;
  while (pos < size) {
    S_package_block header;
    std::size_t recordSize = 0;
    if (CheckRecordAt(image, size, pos, header, recordSize) != RecordCheck::Ok) throw TErr(0, "CRC Error in file");
    blocks.Append(pos);
    const std::uint8_t* record = image + pos;
    pos += recordSize;

    if (header.type == TYPE_INFO) {
      // The enter-booter command of booter types 1 and 3 depends on the
      // hardware type, so that one is set before the bootloader type.
      hardwareType = header.word2;
      SetBootloaderType(header.word1);
      const InfoFields fields = ParseInfoPayload(header.word1, record + RECORD_HEADER_SIZE, header.length);
      firmwareId = fields.firmwareId;
      versionText = fields.versionText;
      infoBlockLoaded = true;
    }
  }

  ApplyHeaderFix = false;
  HeaderFixDone = false;
  dataBlocksSent = 0;
  eppBlocksSent = 0;
  dataBlockCount = eppDataBlockCount = netxFmwBlockCount = netxBootBlockCount = max10BlockCount = 0;
  cyclone10BlockCount = latticeBlockCount = armCortexBlockCount = armLatticeBlockCount = rm4BlockCount = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    switch (blocks.Header(i).type) {
      case TYPE_DATA: ++dataBlockCount; break;
      case TYPE_EPPDATA: ++eppDataBlockCount; break;
      case TYPE_NETXFMW: ++netxFmwBlockCount; break;
      case TYPE_NETXBOOT: ++netxBootBlockCount; break;
      case TYPE_MAX10: ++max10BlockCount; break;
      case TYPE_CYCLONE10: ++cyclone10BlockCount; break;
      case TYPE_LATTICE: ++latticeBlockCount; break;
      case TYPE_ARMCORTEX: ++armCortexBlockCount; break;
      case TYPE_ARMLATTICE: ++armLatticeBlockCount; break;
      case TYPE_RM4: ++rm4BlockCount; break;
      default: break;
    }
  }

  // No image buffer is made here: one of (number of blocks) x 4096 bytes
  // grows with the record count, not the payload, and a file of many empty
  // records would take gigabytes. The roads that assemble an image size
  // their buffer to the payloads they assemble.
  imageBuffer = std::vector<std::uint8_t>();

  Log("TYPE_DATA_BLOCKS: " + std::to_string(dataBlockCount));
  Log("TYPE_EPPDATA_BLOCKS: " + std::to_string(eppDataBlockCount));
  Log("TYPE_NETXFMW_BLOCKS: " + std::to_string(netxFmwBlockCount));
  Log("TYPE_NETXBOOT_BLOCKS: " + std::to_string(netxBootBlockCount));
  Log("TYPE_MAX10_BLOCKS: " + std::to_string(max10BlockCount));
  Log("TYPE_LATTICE_BLOCKS: " + std::to_string(latticeBlockCount));
  Log("TYPE_CYCLONE10: " + std::to_string(cyclone10BlockCount));
  Log("TYPE_ARMCORTEX_BLOCKS: " + std::to_string(armCortexBlockCount));
  Log("TYPE_ARMLATTICE_BLOCKS: " + std::to_string(armLatticeBlockCount));
}
