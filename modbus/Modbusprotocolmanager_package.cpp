// The manager's package reader, block selection and chunk store.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "modbus/Calc_crc.h"
#include "modbus/Modbusprotocolmanager.h"
#include "platform/Files.h"

namespace ModbusNB {

namespace {

// Chunk numbers are 16 bits, and so is the chunk count that announces a
// file: 65,536 chunks would be numbered but announced as none.
constexpr std::size_t kMaxChunks = 0xFFFF;

// The file name as bytes: a path of widened 8-bit characters goes back to
// exactly those bytes; one with wider characters is taken as UTF-8.
std::string NativePath(const std::wstring& path) {
  const bool bytes = std::all_of(path.begin(), path.end(), [](wchar_t c) { return static_cast<std::uint32_t>(c) <= 0xFFu; });
  std::string out;
  if (bytes) {
    for (wchar_t c : path) out.push_back(static_cast<char>(static_cast<unsigned char>(c)));
    return out;
  }
  // Any wider character switches the whole path to UTF-8: U+00E9 becomes C3 A9, and U+20AC becomes
  // E2 82 AC (0xE0|0x2, 0x80|0x02, 0x80|0x2C).
  for (wchar_t wc : path) {
    const std::uint32_t c = static_cast<std::uint32_t>(wc);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | ((c >> 18) & 0x07)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::uint32_t PayloadLength(const PackageBlockBuffer& block) {
  // A null block, or one shorter than its header, counts as an empty payload, so the chunk and CRC
  // loops over it do nothing.
  return block && block->size() >= RECORD_HEADER_SIZE ? static_cast<std::uint32_t>(block->size() - RECORD_HEADER_SIZE) : 0;
}

// No checks here; callers take PayloadLength first and read only that many bytes.
const std::uint8_t* Payload(const PackageBlockBuffer& block) { return block->data() + RECORD_HEADER_SIZE; }

}  // namespace

// Maps each file type to the block types it may carry, in sending order. SelectBlocks walks this
// order, so it also fixes chunk numbering. Until this runs, BlockOrder is empty and every
// selection fails.
void TModbusProtocolManager::InitBlockOrder() {
  BlockOrder.clear();
  BlockOrder[MOTOR_FIRMWARE] = {TYPE_INFO, TYPE_ERASE, TYPE_RM4};
  BlockOrder[FPGA_IMAGE] = {TYPE_LATTICE};
  BlockOrder[HTML_PAGES_FOR_INTERNAL_WEBSERVER] = {BT_WEBSERVER};
  BlockOrder[APP_COM_FIRMWARE] = {BT_EI, BT_EP, BT_EC, BT_EL, BT_ES};
  BlockOrder[MIN_MAX_FACTORY_SETTINGS] = {BT_DEFAULT_MIN, BT_DEFAULT_MAX, BT_DEFAULT_EI, BT_DEFAULT_EP,
                                          BT_DEFAULT_EC,  BT_DEFAULT_EL,  BT_DEFAULT_ES};
}

bool TModbusProtocolManager::CheckPath(const std::wstring& path) const {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(NativePath(path), ec);
  // Any existing entry passes, directories included; a path whose status cannot be determined
  // fails.
  return std::filesystem::status_known(status) && status.type() != std::filesystem::file_type::not_found;
}

bool TModbusProtocolManager::PrepareBlocks(const FirmwareFileSpec& spec, int moduleType, int fileType) {
  // A package that cannot be read fails the update with the package error, so
  // that the failure is not taken for success by whoever reads the results.
  if (spec.path.empty() || !CheckPath(spec.path) || !LoadPackage(spec.path)) {
    UpdateResults.push_back(RESULT_PACKAGE_ERROR);
    return false;
  }
  // The chunk store and counter are reset before selection, so chunk numbers start at 0 on each
  // prepare.
  Chunks.clear();
  BlockInfos.clear();
  chunkCounter_ = 0;
  chunkOverflow_ = false;
  const std::optional<std::vector<PackageBlockBuffer>> selected = SelectBlocks(fileType, moduleType);
  if (!selected) {
    // SelectBlocks has already added RESULT_NO_BLOCKS; web-page files add one more entry.
    if (fileType == HTML_PAGES_FOR_INTERNAL_WEBSERVER) UpdateResults.push_back(RESULT_NO_BLOCKS);
    return false;
  }
  for (const PackageBlockBuffer& block : *selected) {
    const std::uint32_t length = PayloadLength(block);
    const std::uint16_t type = DecodeBlockHeader(block->data()).type;
    // A payload of 2.5 CHUNK_SIZE gives three chunks: two full ones and a last one of half size.
    for (std::uint32_t offset = 0; offset < length; offset += modbusif::CHUNK_SIZE) {
      const std::uint32_t n = std::min<std::uint32_t>(modbusif::CHUNK_SIZE, length - offset);
      // Chunks are numbered across all selected blocks in a single run, each tagged with the type
      // of the block it came from.
      StoreChunk(fileType, type, Payload(block) + offset, static_cast<int>(n));
    }
  }
  // StoreChunk stops storing at kMaxChunks and only raises the flag, so a partial store is
  // discarded rather than sent.
  if (chunkOverflow_) {
    // More chunks than a 16-bit chunk number can tell apart.
    Chunks.clear();
    BlockInfos.clear();
    UpdateResults.push_back(RESULT_PACKAGE_ERROR);
    return false;
  }
  return true;
}

bool TModbusProtocolManager::LoadPackage(const std::wstring& path) {
  // Without a port and frame nothing is loaded, even when the file exists.
  if (path.empty() || Port == nullptr || !Frame || !CheckPath(path)) return false;
  try {
    const std::string name = NativePath(path);
    const std::int64_t size = platform::FileSize(name);
    if (size <= 0) return false;
    // ParsePackage is given only the file size, so the ten extra zero bytes never count as record
    // data.
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(size) + 10, 0);
    std::ifstream in(name, std::ios::binary);
    if (!in) return false;
    in.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(size));
    // A short read fails the load rather than parsing a truncated package.
    if (in.gcount() != static_cast<std::streamsize>(size)) return false;
    in.close();
    return ParsePackage(buffer.data(), static_cast<std::uint64_t>(size));
  } catch (...) {
    return false;
  }
}

bool TModbusProtocolManager::ParsePackage(const std::uint8_t* data, std::uint64_t size) {
  // Old blocks are released first. Records accepted before a later record fails stay in
  // PackageBlocks.
  ClearPackage();
  if (data == nullptr || size < 2) return false;
  // The first two bytes form a little-endian word that must be one of the two accepted sync
  // values.
  const std::uint16_t first = static_cast<std::uint16_t>(data[0] | data[1] << 8);
  if (first != PACKAGE_SYNC && first != 0xAA55) return false;
  // Cleared here, then set from the word1 of each TYPE_INFO record, so the last such record wins.
  PackageBooterType.store(0);

  std::uint64_t p = 0;
  while (p < size) {
    const std::uint64_t remaining = size - p;
    if (remaining < RECORD_OVERHEAD) return false;
    const S_package_block header = DecodeBlockHeader(data + p);
    // Comparing against remaining minus overhead cannot overflow, where adding the overhead to a
    // huge length could.
    if (header.length > remaining - RECORD_OVERHEAD) return false;
    const std::size_t recordSize = static_cast<std::size_t>(header.length) + RECORD_OVERHEAD;
    if (header.type == TYPE_INFO) PackageBooterType.store(header.word1);
    // The check runs over the whole record, its stored CRC included; any nonzero result rejects
    // the package.
    if (Crc16Xmodem(CcittTable.get(), data + p, recordSize) != 0) return false;
    // CopyBlock is passed the bytes left in the file, not just this record. An empty result skips
    // the record but parsing continues.
    if (std::optional<PackageBlockBuffer> block = CopyBlock(data + p, static_cast<std::size_t>(remaining))) {
      PackageBlocks[header.type].push_back(*block);
    }
    p += recordSize;
  }

  S_firmware_info& info = *FirmwareInfo;
  S_firmware_info::Reset(&info);
  // Starts ImageCrc at 0xFFFF, the Modbus CRC start value; the step function below then carries it
  // through every image byte.
  info.ImageCrc = 0xFFFF;
  const bool pair = MotorType.load() == modbusif::MOTOR_TYPE_ALT;
  bool firstRm4 = true;
  for (const auto& [type, blocks] : PackageBlocks) {
    for (const PackageBlockBuffer& block : blocks) {
      const std::uint32_t length = PayloadLength(block);
      const std::uint8_t* payload = Payload(block);
      // These blocks feed only ImageCrc, with their bytes chained across blocks in map order.
      // Lattice blocks count only for the alternate motor type.
      if ((pair && (type == TYPE_ARMLATTICE || type == TYPE_LATTICE)) || type == TYPE_MSP430FMW || type == BT_EC) {
        for (std::uint32_t i = 0; i < length; ++i) info.ImageCrc = Crc16ModbusStep(payload[i], info.ImageCrc);
        continue;
      }
      const S_package_block header = DecodeBlockHeader(block->data());
      switch (type) {
        case TYPE_INFO:
          info.InfoBytes += length;
          // The INFO record's word1 picks ImageKind: 3, 5, 8 and 10 give 4, while 6 and 7 keep the
          // current value and any other value gives 2.
          switch (header.word1) {
            case 3: case 5: case 10: info.ImageKind = 4; break;
            case 8:
              info.ImageKind = 4;
              // Only where the payload reaches that far.
              if (length >= 0x6Eu) info.ImageAddress = static_cast<std::uint32_t>(payload[0x6C] | payload[0x6D] << 8);
              break;
            case 6: case 7: break;
            default: info.ImageKind = 2; break;
          }
          break;
        case TYPE_ERASE:
          // Keeps at most 255 erase areas, one per TYPE_ERASE block, each being the block's first
          // payload byte.
          if (info.EraseCount < 255) info.EraseAreas[info.EraseCount++] = payload[0];
          break;
        case TYPE_EPPDATA: info.EppBytes += length; break;
        case TYPE_MAX10: info.Max10Bytes += length; break;
        case TYPE_LATTICE: info.LatticeBytes += length; break;
        case TYPE_RM4:
          // Only the first RM4 block sets the image address and size.
          if (firstRm4) {
            firstRm4 = false;
            info.ImageAddress = header.Address();
            const std::uint32_t kind = info.ImageKind != 0 ? info.ImageKind : 2u;
            // With ImageKind 4 and a 1000-byte payload, the size is 996, or 1000 when the booter
            // type is 10. An unset kind counts as 2. The result keeps 16 bits, so 70000 becomes
            // 4464.
            info.ImageSize = static_cast<std::uint16_t>(PackageBooterType.load() == 10 ? length : length - kind);
            info.ExtraCount = 0;
          }
          break;
        default: break;
      }
    }
  }
  return true;
}

std::optional<std::vector<PackageBlockBuffer>> TModbusProtocolManager::SelectBlocks(int fileType, int moduleType) {
  std::vector<PackageBlockBuffer> result;
  auto order = BlockOrder.find(fileType);
  if (!BlockOrder.empty() && !PackageBlocks.empty() && order != BlockOrder.end()) {
    int chosen = -1;
    // Module type 0 defaults to BT_EC. A matching table entry overrides that default, and the last
    // match wins.
    if (fileType == APP_COM_FIRMWARE || fileType == MIN_MAX_FACTORY_SETTINGS) {
      if (moduleType == 0) chosen = BT_EC;
      for (const ModuleBlocks& m : ModuleTypeTable) {
        if (m.moduleType == moduleType) chosen = fileType == APP_COM_FIRMWARE ? m.applicationBlock : m.defaultsBlock;
      }
    }
    for (int type : order->second) {
      bool take = true;
      // Motor firmware takes only RM4 blocks, although its order also lists INFO and ERASE. FPGA
      // and web-page files take every listed type.
      if (fileType == MOTOR_FIRMWARE) {
        take = type == TYPE_RM4;
      } else if (fileType == APP_COM_FIRMWARE) {
        take = type == chosen;
      } else if (fileType == MIN_MAX_FACTORY_SETTINGS) {
        // Min/max settings always include the MIN and MAX blocks, plus the module's defaults
        // block.
        take = type == chosen || type == BT_DEFAULT_MIN || type == BT_DEFAULT_MAX;
      }
      if (!take) continue;
      auto blocks = PackageBlocks.find(type);
      // Blocks follow BlockOrder by type and, within a type, their order in the package.
      if (blocks != PackageBlocks.end()) result.insert(result.end(), blocks->second.begin(), blocks->second.end());
    }
  }
  if (result.empty()) {
    UpdateResults.push_back(RESULT_NO_BLOCKS);
    return std::nullopt;
  }
  return result;
}

void TModbusProtocolManager::StoreChunk(int fileType, std::uint16_t blockType, const std::uint8_t* bytes, int count) {
  if (bytes == nullptr || count <= 0) return;
  // Numbers therefore run from 0 to 0xFFFE; the flag lets PrepareBlocks reject the whole file.
  if (static_cast<std::size_t>(chunkCounter_) >= kMaxChunks) {
    chunkOverflow_ = true;
    return;
  }
  const std::uint16_t number = static_cast<std::uint16_t>(chunkCounter_++);
  auto chunk = std::make_shared<FirmwareChunk>();
  chunk->fileType = fileType;
  chunk->blockType = blockType;
  chunk->bytes.assign(bytes, bytes + count);
  Chunks[number] = chunk;
  // Summaries are kept per file type, not per block type, so one entry covers every chunk of the
  // file.
  auto info = BlockInfos.find(fileType);
  if (info == BlockInfos.end()) {
    FirmwareBlockInfo created;
    // The first chunk seeds the CRC. Later chunks continue it byte by byte, so the CRC spans the
    // file's bytes in chunk order.
    created.crc = Crc16Modbus(bytes, static_cast<std::size_t>(count));
    // The store was cleared in PrepareBlocks, so size minus one equals this chunk's number.
    created.firstChunk = static_cast<int>(Chunks.size()) - 1;
    created.totalBytes = count;
    created.chunkCount = 1;
    BlockInfos[fileType] = created;
  } else {
    info->second.chunkCount += 1;
    info->second.totalBytes += count;
    for (int i = 0; i < count; ++i) info->second.crc = Crc16ModbusStep(bytes[i], info->second.crc);
  }
}

void TModbusProtocolManager::ClearPackage() {
  for (auto& [type, blocks] : PackageBlocks) {
    // Each buffer is handed to ReleaseBlock before the map drops it.
    for (PackageBlockBuffer& block : blocks) ReleaseBlock(block);
  }
  PackageBlocks.clear();
}

}  // namespace ModbusNB
