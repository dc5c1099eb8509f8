// The worker's package readers: the block list of the classic update, the
// version data for the version exports, and the start of an update. The
// container is the classic loader's (loader/shared/Packagefile.h).
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "library/Tvaultcore.h"
#include "loader/shared/Packagefile.h"
#include "platform/Clock.h"
#include "platform/Files.h"

// What a package file gives the worker's block list, read without touching
// the list, so that the file is read before anything that others wait for
// is locked, and the list is replaced only once nothing uses it.
struct LoadedPackage {
  int result = PKG_FAILED;
  // The file is a package: its records replace the list (none when it could
  // not be read whole), and its version data the worker's.
  bool replaces = false;
  bool versionRead = false;
  std::vector<std::vector<std::uint8_t>> blocks;
  std::uint32_t firmwareId = 0;
  std::uint32_t extVersion = 0;
  int data = 0, epp = 0, rm4 = 0;
};

namespace {

constexpr int kUnusablePackage = -112;

// The whole file in one buffer. PKG_OK, or PKG_FILE_MISSING, PKG_OPEN_FAILED,
// PKG_BAD_MAGIC (nothing else to do then). A buffer that cannot be had
// leaves the image empty.
int ReadImage(const std::string& path, std::vector<std::uint8_t>& image) {
  image.clear();
  if (!platform::FileExists(path)) return PKG_FILE_MISSING;
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) return PKG_OPEN_FAILED;
  std::uint8_t first[2] = {};
  file.read(reinterpret_cast<char*>(first), 2);
  if (file.gcount() != 2 || (first[0] | (first[1] << 8)) != PACKAGE_SYNC) return PKG_BAD_MAGIC;
  file.clear();
  file.seekg(0, std::ios::end);
  const std::streamoff end = file.tellg();
  file.seekg(0, std::ios::beg);
  if (end <= 0 || !file) return PKG_OPEN_FAILED;
  try {
    image.resize(static_cast<std::size_t>(end));
  } catch (const std::bad_alloc&) {
    image.clear();
    return PKG_OK;
  }
  file.read(reinterpret_cast<char*>(image.data()), static_cast<std::streamsize>(end));
  // The file may have shrunk since its size was taken: parse what came.
  image.resize(static_cast<std::size_t>(file.gcount()));
  return PKG_OK;
}

// Walks the records of an image, taking the version data as it goes and
// handing each record to `take` (PKG_OK goes on, anything else stops the
// walk with that result). PKG_OK after the last record, PKG_CRC_ERROR for a
// record that fails its CRC or does not fit.
int WalkRecords(const std::vector<std::uint8_t>& image, std::uint32_t& firmwareId, std::uint32_t& extVersion,
                const std::function<int(const S_package_block&, const std::uint8_t*)>& take) {
  std::size_t pos = 0;
  while (pos < image.size()) {
    S_package_block h;
    std::size_t recordSize = 0;
    if (CheckRecordAt(image.data(), image.size(), pos, h, recordSize) != RecordCheck::Ok) return PKG_CRC_ERROR;
    const std::uint8_t* record = image.data() + pos;
    pos += recordSize;
    const int r = take(h, record);
    if (r != PKG_OK) return r;
    const std::uint8_t* payload = record + RECORD_HEADER_SIZE;
    if (h.type == TYPE_INFO) {
      // Only booter type 2 packages carry an id the version exports read.
      firmwareId = h.word1 == 2 ? ParseInfoPayload(2, payload, h.length).firmwareId : 0;
    } else if (h.type == TYPE_EXTVER && h.length == 4 && h.sync == PACKAGE_SYNC) {
      extVersion = static_cast<std::uint32_t>(payload[0]) | (static_cast<std::uint32_t>(payload[1]) << 8) |
                   (static_cast<std::uint32_t>(payload[2]) << 16) | (static_cast<std::uint32_t>(payload[3]) << 24);
    }
  }
  return PKG_OK;
}

// Whether the classic steps can carry the record: an erase names its area in
// its first payload byte, and a block goes out in one write.
bool StepsCanCarry(const S_package_block& h) {
  switch (h.type) {
    case TYPE_ERASE:
      return h.length >= 1;
    case TYPE_DATA:
    case TYPE_RM4:
    case TYPE_EPPDATA:
      return h.length <= TVaultCore::MAX_BLOCK_WRITE;
    default:
      return true;
  }
}

std::uint32_t PackedVersion(std::uint32_t firmwareId, std::uint32_t extVersion) {
  if (extVersion != 0) return extVersion;
  return ((firmwareId >> 6) & 0x7Fu) << 24 | (firmwareId & 0x3Fu) << 16;
}

void Note(const std::wstring& text) { ModbusNB::MessageLog.Add(text); }

LoadedPackage ReadPackage(const std::string& path) {
  LoadedPackage p;
  try {
    std::vector<std::uint8_t> image;
    p.result = ReadImage(path, image);
    // A missing, unopenable or foreign file changes nothing.
    if (p.result != PKG_OK) return p;
    p.replaces = true;
    p.versionRead = true;
    p.result = WalkRecords(image, p.firmwareId, p.extVersion, [&p](const S_package_block& h, const std::uint8_t* record) {
      // Refused here, before anything is erased: a record the steps would
      // read past or cut.
      if (!StepsCanCarry(h)) return static_cast<int>(PKG_FAILED);
      try {
        p.blocks.emplace_back(record, record + RECORD_HEADER_SIZE + h.length);
      } catch (const std::bad_alloc&) {
        return static_cast<int>(PKG_NO_MEMORY);
      }
      return static_cast<int>(PKG_OK);
    });
    if (p.result != PKG_OK) {
      // A list cut off in the middle would update the motor with part of a
      // package.
      p.blocks.clear();
      return p;
    }
    for (const auto& block : p.blocks) {
      switch (DecodeBlockHeader(block.data()).type) {
        case TYPE_DATA: ++p.data; break;
        case TYPE_EPPDATA: ++p.epp; break;
        case TYPE_RM4: ++p.rm4; break;
        default: break;
      }
    }
    p.result = p.data + p.rm4 != 0 ? PKG_OK : PKG_NO_FIRMWARE;
  } catch (...) {
    p.blocks.clear();
    p.replaces = true;
    p.data = p.epp = p.rm4 = 0;
    p.result = PKG_FAILED;
  }
  return p;
}

// The package read becomes the worker's: counters, version data, list.
int Install(TVaultCore& core, LoadedPackage&& p) {
  core.DataBlocksWritten.store(0);
  core.EppBlocksWritten.store(0);
  core.DataBlockCount.store(p.data);
  core.EppBlockCount.store(p.epp);
  core.Rm4BlockCount.store(p.rm4);
  if (p.versionRead) {
    core.FirmwareId.store(p.firmwareId);
    core.ExtVersion.store(p.extVersion);
  }
  if (p.replaces) core.Blocks = std::move(p.blocks);
  return p.result;
}

}  // namespace

bool TVaultCore::LockBlocksIdle() {
  const std::uint32_t start = platform::GetTickCount();
  bool locked = false;
  for (;;) {
    locked = blocksLock_.try_lock();
    if (locked || platform::GetTickCount() - start >= BLOCKS_WAIT_MS) break;
    platform::Sleep(1);
  }
  // The worker holds the list through every step; between two steps the
  // state tells.
  if (locked) {
    const int s = State.load();
    if (s != ST_ERASE_BLOCKS && s != ST_WRITE_DATA && s != ST_WRITE_EPPDATA) return true;
    blocksLock_.unlock();
  }
  Note(L"TVaultCore: a classic update is running; the package is not loaded");
  return false;
}

bool TVaultCore::TakeClassicUpdate() {
  std::lock_guard<std::mutex> blocks(blocksLock_);
  std::lock_guard<std::mutex> command(commandLock_);
  const std::shared_ptr<LoadedPackage> package = waitingPackage_;
  if (!TakeCommandLocked(CMD_CLASSIC_UPDATE, ST_BOOTER_READY, ST_ERASE_BLOCKS)) return false;
  // The start's package becomes the list with the take: the update before
  // it has left its steps, and whoever reads the progress under the command
  // lock sees the new counters with the new state.
  if (package) Install(*this, std::move(*package));
  return true;
}

int TVaultCore::StartUpdate(const std::string& path, TRequestPtr* request) {
  if (!platform::FileExists(path)) return -1;
  // A start during a close goes with it, and one while another request
  // waits is refused, before the file is read.
  {
    std::lock_guard<std::mutex> command(commandLock_);
    if (CloseCalledLocked()) return DropStartLocked(CMD_CLASSIC_UPDATE, request);
    if (waiting_) return START_REFUSED;
  }
  // Read without a lock: every caller's look at its outcome and the
  // worker's every pass take the command lock, and none of them waits for a
  // file; the list may belong to a classic update under way.
  auto loaded = std::make_shared<LoadedPackage>(ReadPackage(path));
  std::lock_guard<std::mutex> command(commandLock_);
  // A close or another caller's request came in while the file was read.
  if (CloseCalledLocked()) return DropStartLocked(CMD_CLASSIC_UPDATE, request);
  if (waiting_) return START_REFUSED;
  if (loaded->result < PKG_OK) return kUnusablePackage;
  TRequestPtr submitted = SubmitLocked(CMD_CLASSIC_UPDATE);
  waitingPackage_ = std::move(loaded);
  if (request != nullptr) *request = std::move(submitted);
  return 1;
}

int TVaultCore::LoadPackage(const std::string& path) {
  if (!LockBlocksIdle()) return PKG_FAILED;
  std::lock_guard<std::mutex> guard(blocksLock_, std::adopt_lock);
  {
    std::lock_guard<std::mutex> command(commandLock_);
    if (waiting_ && waiting_->command == CMD_CLASSIC_UPDATE) {
      Note(L"TVaultCore: a classic update waits for the worker; the package is not loaded");
      return PKG_FAILED;
    }
  }
  // No start comes meanwhile: it would need the list's lock.
  return LoadPackageLocked(path);
}

int TVaultCore::LoadPackageLocked(const std::string& path) { return Install(*this, ReadPackage(path)); }

int TVaultCore::ScanPackageVersion(const std::string& path, std::uint32_t& firmwareId, std::uint32_t& extVersion) {
  firmwareId = 0;
  extVersion = 0;
  int r = PKG_FAILED;
  try {
    std::vector<std::uint8_t> image;
    r = ReadImage(path, image);
    // A missing, unopenable or foreign file leaves the last package's data.
    if (r != PKG_OK) return r;
    r = WalkRecords(image, firmwareId, extVersion,
                    [](const S_package_block&, const std::uint8_t*) { return static_cast<int>(PKG_OK); });
  } catch (...) {
    r = PKG_FAILED;
  }
  FirmwareId.store(firmwareId);
  ExtVersion.store(extVersion);
  return r;
}

int TVaultCore::ParsePackageVersion(const std::string& path) {
  std::uint32_t firmwareId = 0;
  std::uint32_t extVersion = 0;
  return ScanPackageVersion(path, firmwareId, extVersion);
}

int TVaultCore::ReadPackageVersion(const std::string& path, std::uint32_t* version) {
  if (version != nullptr) *version = 0;
  if (!platform::FileExists(path)) return -9;
  std::uint32_t firmwareId = 0;
  std::uint32_t extVersion = 0;
  if (ScanPackageVersion(path, firmwareId, extVersion) < PKG_OK) return -8;
  // The word of this file, not of whatever another caller read meanwhile.
  if (version != nullptr) *version = PackedVersion(firmwareId, extVersion);
  return 1;
}

int TVaultCore::ReadPackageVersionText(const std::string& path, std::string* text) {
  std::uint32_t v = 0;
  const int r = ReadPackageVersion(path, &v);
  if (r == 1 && text != nullptr) {
    std::string t = "V";
    for (int shift = 24; shift >= 0; shift -= 8) {
      t += std::to_string((v >> shift) & 0xFFu);
      if (shift > 0) t += '.';
    }
    *text = t;
  }
  return r;
}
