// The classic update steps of the worker: erase, data (or RM4) blocks, EPP
// blocks, each over the bootloader link, taking the entries from the block
// list as they are done.
#include <algorithm>
#include <vector>

#include "library/Tvaultcore.h"
#include "loader/shared/Motorconstants.h"
#include "loader/shared/Packagefile.h"
#include "platform/Clock.h"

namespace {

constexpr int kEraseAckTimeoutMs = 2000;
constexpr int kEraseDoneTimeoutMs = 2000;
// The completion of one erase may take this long, read after read.
constexpr std::uint32_t kEraseDoneLimitMs = 10000;
constexpr int kEppHeaderTimeoutMs = 1000;
constexpr int kEppTransferTimeoutMs = 2000;
constexpr int kEppProgramTimeoutMs = 1000;
// From this version on the bootloader takes the RM4 image instead of the data blocks.
constexpr int kRm4BooterVersion = 50;
// A reply of the bootloader may begin this long after its request and still
// be its answer: a real line delivers a reply up to some 3 s later than its time.
constexpr std::uint32_t kLateReplyWindowMs = 4000;
// After a block write broke off, the link is brought back within this.
constexpr std::uint32_t kRecoverMs = 4500;
// The rate at which OpenPort greets the bootloader.
constexpr int kGreetingRateIndex = 2;
static_assert(motor::UpdateBaudTable[kGreetingRateIndex] == TVaultCore::PORT_BAUD);

std::uint8_t FirstByte(int command) { return static_cast<std::uint8_t>(motor::BL_FRAME_BASE + command); }

std::uint16_t TypeOf(const std::vector<std::uint8_t>& entry) { return DecodeBlockHeader(entry.data()).type; }

}  // namespace

int TVaultCore::MissingBlocksCode() const {
  const bool rm4 = BooterVersion.load() >= kRm4BooterVersion;
  const std::uint16_t kind = rm4 ? TYPE_RM4 : TYPE_DATA;
  for (const auto& entry : Blocks) {
    if (TypeOf(entry) == kind) return 0;
  }
  return rm4 ? RES_NO_RM4_IMAGE : RES_DATA_FAILED;
}

bool TVaultCore::ClassicStopRequested() const { return Terminated() || StopFlag.load() || RunningCancelled(); }

std::uint32_t TVaultCore::StepsDone() const { return stepsDone_.load() + Manager.ChunksSent.load(); }

TVaultCore::LateReplies::LateReplies(TVaultCore& c, bool on) : core(c), before(c.lateReplyWindowMs_.load()) {
  core.lateReplyWindowMs_ = on ? kLateReplyWindowMs : 0;
}

TVaultCore::LateReplies::~LateReplies() { core.lateReplyWindowMs_ = before; }

int TVaultCore::FirstReplyByteMs(int timeoutMs) const {
  return std::max(timeoutMs, static_cast<int>(lateReplyWindowMs_.load()));
}

void TVaultCore::ReturnToGreetingRate() {
  if (!updateRateSet_) return;
  updateRateSet_ = false;
  // The next OpenPort greets at 19200 baud only: a bootloader left at the
  // update rate would not be found again until the motor restarts. One that
  // answered no greeting after a broken-off write is not waited for again,
  // nor is the line of a worker that is being stopped.
  if (!Port || !Port->IsOpen() || Port->BaudRate() == PORT_BAUD || linkLost_ || Stopping()) return;
  // The baud command's own waits, not the update's late window: a
  // bootloader that does not answer it costs some 10 s at most.
  const LateReplies ownWaits(*this, false);
  SetUpdateBaud(kGreetingRateIndex);
}

int TVaultCore::EraseBlocks() {
  std::size_t i = 0;
  while (i < Blocks.size()) {
    // A worker being stopped (the library unloads), or an update its caller
    // gave up on, ends the step between two areas or blocks; what is left
    // stays in the list.
    if (ClassicStopRequested()) return -101;
    if (TypeOf(Blocks[i]) != TYPE_ERASE) {
      ++i;
      continue;
    }
    // The reader keeps no erase record without its area byte.
    const std::uint8_t area = Blocks[i][RECORD_HEADER_SIZE];
    SendFrame(FirstByte(motor::BL_ERASE), &area, 1);
    if (ReadReply(motor::BL_ERASE, kEraseAckTimeoutMs, nullptr) != 0) return -101;
    const std::uint32_t start = platform::GetTickCount();
    int done = 0;
    // The completion is read again and again until its own deadline, which
    // a late completion meets as well; each read keeps its own wait.
    const LateReplies readsOfTheirOwn(*this, false);
    for (;;) {
      try {
        done = ReadReply(motor::BL_DONE, kEraseDoneTimeoutMs, nullptr);
        break;
      } catch (const TSerErr&) {
        if (platform::GetTickCount() - start > kEraseDoneLimitMs) return -102;
      }
    }
    if (done != 0) return -102;
    Blocks.erase(Blocks.begin() + static_cast<std::ptrdiff_t>(i));
    stepsDone_.fetch_add(1);
  }
  return 1;
}

int TVaultCore::WriteDataBlocks() {
  const std::uint16_t kind = BooterVersion.load() >= kRm4BooterVersion ? TYPE_RM4 : TYPE_DATA;
  try {
    std::size_t i = 0;
    while (i < Blocks.size()) {
      if (ClassicStopRequested()) return -1;
      const S_package_block h = DecodeBlockHeader(Blocks[i].data());
      if (h.type != kind) {
        ++i;
        continue;
      }
      try {
        WriteBlock(h.Address(), Blocks[i].data() + RECORD_HEADER_SIZE, static_cast<int>(h.length));
      } catch (...) {
        // The block goes again with the next update, to a bootloader that
        // takes frames again.
        RecoverLink(WritePayloadBytes(static_cast<int>(h.length & 0xFFFFu)), kRecoverMs);
        throw;
      }
      DataBlocksWritten.fetch_add(1);
      stepsDone_.fetch_add(1);
      Blocks.erase(Blocks.begin() + static_cast<std::ptrdiff_t>(i));
    }
  } catch (...) {
    return -1;
  }
  return 1;
}

int TVaultCore::WriteEppDataBlocks() {
  try {
    std::size_t i = 0;
    while (i < Blocks.size()) {
      if (ClassicStopRequested()) return -1;
      const S_package_block h = DecodeBlockHeader(Blocks[i].data());
      if (h.type != TYPE_EPPDATA) {
        ++i;
        continue;
      }
      int written = 0;
      try {
        written = WriteEppBlock(h.Address(), Blocks[i].data() + RECORD_HEADER_SIZE, static_cast<int>(h.length));
      } catch (...) {
        // No check word follows EPP data.
        RecoverLink(h.length & 0xFFFFu, kRecoverMs);
        throw;
      }
      if (written != 1) return -1;
      EppBlocksWritten.fetch_add(1);
      stepsDone_.fetch_add(1);
      Blocks.erase(Blocks.begin() + static_cast<std::ptrdiff_t>(i));
    }
  } catch (...) {
    return -1;
  }
  return 1;
}

int TVaultCore::WriteEppBlock(std::uint32_t address, const std::uint8_t* data, int length) {
  // The header states the length in 16 bits; a longer block, or data that is
  // not there, would put a lying header on the line.
  if (length < 0 || static_cast<std::uint32_t>(length) > 0xFFFFu || (length > 0 && data == nullptr)) return -1;
  const std::uint32_t len = static_cast<std::uint32_t>(length);
  const std::uint8_t header[4] = {static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address),
                                  static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  SendFrame(FirstByte(motor::BL_LOAD_EPP), header, 4);
  {
    // The data goes only behind an acknowledge within its own wait: a later
    // one may come from a bootloader that has given the payload up since and
    // would carry out the frames the data holds. Without one the write
    // breaks off, and the bootloader gets the filler instead.
    const LateReplies inItsWait(*this, false);
    ReadReply(motor::BL_LOAD_EPP, kEppHeaderTimeoutMs, nullptr);
  }
  PortRef().WriteBlock(data, len);
  NotePayloadSent(data, len);
  if (ReadWriteStatus(kEppTransferTimeoutMs) != 0) return -1;
  if (ReadWriteStatus(kEppProgramTimeoutMs) != 0) return -2;
  return 1;
}
