// The jobs a caller runs on its own thread while the worker rests: writing
// and reading the motor's default settings, copying flash into a file,
// replacing the bootloader, and one bootloader command of the caller's.
//
// Every job checks what it was given before it asks the worker to park, so
// that a refusal never touches the worker; once parked, the worker is handed
// back on every path. Parking and handing back compare before they store:
// a job must never move a worker that is busy with something else.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "library/Tvaultcore.h"
#include "loader/shared/Defaultsrecord.h"
#include "loader/shared/Frameformat.h"
#include "loader/shared/Motorconstants.h"
#include "platform/Clock.h"
#include "platform/Files.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kReadParkMs = 30000;
constexpr std::uint32_t kWriteParkMs = 60000;
constexpr int kNewerBooterVersion = 50;

// Job results.
constexpr int JOB_DONE = 1;
constexpr int JOB_NO_FOLDER = -1;
constexpr int JOB_NO_FILE = -1;
constexpr int JOB_NOT_PARKED = -2;
constexpr int JOB_READ_FAILED = -2;
constexpr int JOB_IMAGE_SIZE = -2;
constexpr int JOB_NO_RECORD = -3;
constexpr int JOB_IMAGE_EMPTY = -3;
constexpr int JOB_IMAGE_UNREADABLE = -4;
constexpr int JOB_ERASE_REFUSED = -5;
constexpr int JOB_NOT_CONNECTED = -111;
constexpr int JOB_RECORD_DIFFERS = -112;
constexpr int JOB_NO_LENGTH = -555;
constexpr int JOB_OUT_OF_RANGE = -666;
constexpr int JOB_FAILED = -911;
constexpr int JOB_IMAGE_DIFFERS = -912;

// Booter images: what the bootloader's flash can take, and the two images
// that older bootloaders are given before their defaults change.
constexpr std::size_t kMaxImageBytes = 64000;
constexpr std::size_t kImageCheckBytes = 256;
const char* const kImageRm4 = "bl_rm4.bin";
const char* const kImageVexmid = "bl_vexmid.bin";

// Port time-outs of the jobs on older bootloaders.
constexpr unsigned kLegacyWriteTimeoutMs = 2000;
constexpr unsigned kImageWriteTimeoutMs = 3500;
constexpr unsigned kLegacyReadTimeoutMs = 900;

// The erase forms: one-byte areas of older bootloaders, two-byte sectors
// of newer ones (the bootloader's own sector and the defaults record's).
constexpr std::uint8_t kLegacyEraseFirst[] = {0x02};
constexpr std::uint8_t kLegacyEraseSecond[] = {0x01};
constexpr std::uint8_t kDefaultsSectorErase[] = {0x00, 0x02};
constexpr std::uint8_t kBooterSectorErase[] = {0x00, 0x00};
constexpr int kEraseAcceptMs = 2000;
constexpr int kEraseDoneMs = 10000;

// The flash read: blocks of 512 bytes at 115200 baud, then back to 19200;
// nothing beyond the end of the motor's flash.
constexpr int kFlashBlock = 512;
constexpr int kFlashReadBaudIndex = 5;
constexpr int kWorkerBaudIndex = 2;
constexpr std::int64_t kFlashEnd = 0x1F4002;

constexpr int kCustomReplyMs = 2000;

// Keeping the link in step (clock ms). Every job begins with the link in
// step: the worker's last greeting or its answer may still be on its way.
constexpr std::uint32_t kJobSyncMs = 4500;
// After a failed read: two greetings' time.
constexpr std::uint32_t kResyncMs = 4500;
// After a failed erase reply the erase may run on for its full time, and
// its end is reported only then.
constexpr std::uint32_t kEraseEndAwaitMs = 12000;
// After a failed write reply the programming may run on.
constexpr std::uint32_t kAfterWriteResyncMs = 6000;
// A read, and an erase, asked for again after a reply that failed.
constexpr int kReadAttempts = 3;
constexpr int kEraseAttempts = 3;
// Erase, write and read back again when the write did not get through.
constexpr int kFlashRounds = 3;
// What a job's last reply leaves behind it (a copy, extra bytes) is dropped
// before the worker greets again.
constexpr std::uint32_t kJobEndQuietMs = 30;
constexpr std::uint32_t kJobEndLimitMs = 2000;

// A read job's reconnect waits this long at most for the worker's pass to
// end; a worker whose pass runs longer is busy with its own catch anyway.
constexpr std::uint32_t kReconnectLockMs = 250;

bool IsRm4MotorType(int motorType) { return motorType >= 42 && motorType <= 49; }

std::uint8_t FirstByte(int command) { return static_cast<std::uint8_t>(motor::BL_FRAME_BASE + command); }

int RequestStateOf(int parked) {
  switch (parked) {
    case ST_READ_ACCESS_READY: return ST_READ_ACCESS_REQ;
    case ST_WRITE_ACCESS_READY: return ST_WRITE_ACCESS_REQ;
    default: return ST_CUSTOM_REQ;
  }
}

// States a job may not send back to ST_OPEN_PORT: an update or the close of
// the port is running, and moving it would abandon that work.
bool BusyState(int s) { return s == ST_CLOSE_PORT || TVaultCore::UpdateState(s); }

// A booter image file: JOB_DONE with its bytes, or the refusal it earns.
int ReadBooterImage(const std::string& path, Bytes& image) {
  image.clear();
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return JOB_IMAGE_UNREADABLE;
  // One byte more than an image may have is enough to know it is too long.
  image.resize(kMaxImageBytes + 1);
  in.read(reinterpret_cast<char*>(image.data()), static_cast<std::streamsize>(image.size()));
  if (in.bad()) return JOB_IMAGE_UNREADABLE;
  image.resize(static_cast<std::size_t>(in.gcount()));
  if (image.empty() || image.size() > kMaxImageBytes) return JOB_IMAGE_SIZE;
  unsigned sum = 0;
  for (std::size_t i = 0; i < image.size() && i < kImageCheckBytes; ++i) sum += image[i];
  if (sum == 0) return JOB_IMAGE_EMPTY;
  return JOB_DONE;
}

// The job lock taken in tries (the sanitizer sees no timed locks).
bool LockWithin(std::mutex& lock, std::uint32_t waitMs) {
  const std::uint32_t start = platform::GetTickCount();
  for (;;) {
    if (lock.try_lock()) return true;
    if (platform::GetTickCount() - start >= waitMs) return false;
    platform::Sleep(1);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Parking.

// Holds the job lock, parks the worker and holds the port for the job; on
// its way out lets the port go and hands the worker back.
class TVaultCore::ParkedJob {
 public:
  ParkedJob(TVaultCore& core, int command, int parked, std::uint32_t limitMs)
      : core_(core), command_(command), parked_(parked) {
    core_.jobsRunning_.fetch_add(1);
    const std::uint32_t start = platform::GetTickCount();
    if (!LockWithin(core_.jobLock_, limitMs)) return;
    jobLocked_ = true;
    const std::uint32_t spent = platform::GetTickCount() - start;
    if (spent >= limitMs) return;
    const TPark park = core_.ParkWorker(command_, parked_, limitMs - spent);
    noConnection_ = park == TPark::NoConnection;
    if (park != TPark::Parked) return;
    isParked_ = true;
    // Someone opening or re-targeting the port waits until the job is done.
    if (!core_.LockPortWithin(limitMs)) return;
    portLocked_ = true;
    core_.linkLost_ = false;
  }
  ~ParkedJob() {
    bool linkLost = false;
    if (portLocked_) {
      core_.SettleLine(kJobEndQuietMs, kJobEndLimitMs);
      linkLost = core_.linkLost_;
      core_.PortLock.unlock();
    }
    if (isParked_) core_.HandBack(parked_, linkLost);
    if (jobLocked_) core_.jobLock_.unlock();
    core_.jobsRunning_.fetch_sub(1);
  }
  ParkedJob(const ParkedJob&) = delete;
  ParkedJob& operator=(const ParkedJob&) = delete;

  // The worker rests and the port is the job's.
  bool Ready() const { return portLocked_; }
  // What a job that is not Ready returns: the worker gave its connection up
  // while the job waited, or it did not park.
  int Refusal() const { return noConnection_ ? JOB_NOT_CONNECTED : JOB_NOT_PARKED; }

 private:
  TVaultCore& core_;
  int command_;
  int parked_;
  bool jobLocked_ = false;
  bool isParked_ = false;
  bool portLocked_ = false;
  bool noConnection_ = false;
};

TVaultCore::TPark TVaultCore::ParkWorker(int command, int parked, std::uint32_t limitMs) {
  TRequestPtr request;
  {
    // A request waiting in the word or an update under way belongs to
    // another caller: the job's request would replace the one or wait out
    // the other. A close asked before the job is served first, and a
    // connection gone since the job looked (a close that ended meanwhile,
    // a motor the worker gave up) leaves nothing to park on: the job would
    // wait out its limit. Under the lock the worker takes its requests
    // with, so that a start it has just taken shows as running and a close
    // it has just taken as under way.
    std::lock_guard<std::mutex> guard(commandLock_);
    if (waiting_ || running_ || UpdateState(State.load())) return TPark::Refused;
    if (!closes_.empty() || !closing_.empty()) return TPark::Refused;
    if (!Connected.load()) return TPark::NoConnection;
    request = SubmitLocked(command);
  }
  const std::uint32_t start = platform::GetTickCount();
  for (;;) {
    const TOutcomeView view = OutcomeOf(request);
    // Dropped by the handshake (asked for before the connection) or by a close.
    if (view.Ended()) return TPark::Refused;
    if (view.outcome == TOutcome::Taken && State.load() == parked) return TPark::Parked;
    // The worker takes a job only after a greeting answered: once it has
    // given its motor up, no park comes until the motor is caught again.
    if (view.outcome == TOutcome::Waiting && !Connected.load() && Withdraw(request)) return TPark::NoConnection;
    if (platform::GetTickCount() - start >= limitMs) break;
    platform::Sleep(1);
  }
  if (Withdraw(request)) return TPark::Refused;
  // The worker took it meanwhile and is on its way into the parked state:
  // it goes back to the greeting from there. Any other state belongs to
  // other work and stays.
  int s = RequestStateOf(parked);
  if (State.compare_exchange_strong(s, ST_BOOTER_READY)) return TPark::Refused;
  s = parked;
  State.compare_exchange_strong(s, ST_BOOTER_READY);
  return TPark::Refused;
}

void TVaultCore::HandBack(int parked, bool linkLost) {
  int s = parked;
  if (!linkLost) {
    State.compare_exchange_strong(s, ST_BOOTER_READY);
    return;
  }
  // The bootloader answered no greeting at the job's end. The worker would
  // give it up after its own greetings fail; it starts to catch it again at
  // once instead, and meanwhile callers see no connection rather than wait
  // for a park that cannot come.
  Connected.store(false);
  State.compare_exchange_strong(s, ST_OPEN_PORT);
}

void TVaultCore::RequestReconnect() {
  // A waiting start goes its own way and must not wait behind a new catch.
  {
    std::lock_guard<std::mutex> command(commandLock_);
    if (ConnectedOrStartWaitingLocked()) return;
  }
  // Only between two passes: moved in the middle of the handshake, the
  // worker would show a connection without its bootloader's version.
  if (!LockPortWithin(kReconnectLockMs)) return;
  std::lock_guard<std::mutex> port(PortLock, std::adopt_lock);
  // Under the lock that start commands are stored with, so that none comes
  // between this look and the move.
  std::lock_guard<std::mutex> command(commandLock_);
  if (ConnectedOrStartWaitingLocked()) return;
  // With the port closed, ST_OPEN_PORT waits for OpenPort and takes no
  // command: the worker stays where a Modbus start is taken.
  if (!Port || !Port->IsOpen()) return;
  int s = State.load();
  if (BusyState(s) || JobState(s) || s == ST_OPEN_PORT) return;
  State.compare_exchange_strong(s, ST_OPEN_PORT);
}

// ---------------------------------------------------------------------------
// Steps that keep the link in step.

TVaultCore::TFlashStep TVaultCore::EraseInStep(const std::uint8_t* form, int length) {
  for (int attempt = 0; attempt < kEraseAttempts; ++attempt) {
    try {
      SendFrame(FirstByte(motor::BL_ERASE), form, length);
      int count = 0;
      std::uint8_t came = 0;
      const int accepted =
          ReadReplyAs(TReplyRead{motor::BL_ERASE, motor::BL_DONE, false}, kEraseAcceptMs, nullptr, count, came);
      if (came == FirstByte(motor::BL_DONE)) {
        // An end in place of the acceptance: the acceptance was lost on the
        // line and this is the erase's end, or it is a copy of the end
        // before it, and this erase's own replies are still to come. A
        // bootloader answers in turn: a greeting answered next, with nothing
        // before it, tells that nothing more is on its way. Otherwise the
        // end is awaited below.
        if (!LinkInStep()) throw 1;
        return accepted == 0 ? TFlashStep::Done : TFlashStep::Refused;
      }
      // A refusal comes as the first reply; no end of the erase follows it.
      if (accepted != 0) return TFlashStep::Refused;
      // The end of an earlier erase that never came may still come first:
      // then this erase's own end follows within its wait. When none
      // follows, the earlier end was lost for good and the one read is
      // this erase's.
      const bool earlierEndOwed = Owes(FirstByte(motor::BL_DONE));
      int end = ReadReply(motor::BL_DONE, kEraseDoneMs, nullptr);
      if (earlierEndOwed) {
        try {
          end = ReadReply(motor::BL_DONE, kEraseDoneMs, nullptr);
        } catch (const TSerErr&) {
          SettleOwed(FirstByte(motor::BL_DONE));
        }
      }
      return end == 0 ? TFlashStep::Done : TFlashStep::Refused;
    } catch (...) {
    }
    // Whether the bootloader took the erase is not known: it may still be
    // erasing. Its end is waited for before anything else is asked: an
    // erase asked for again would take it for its own end, and the write
    // would go to an area still being erased.
    const TEraseEnd end = AwaitEraseEnd(kEraseEndAwaitMs);
    if (end == TEraseEnd::Refused || end == TEraseEnd::Failed) return TFlashStep::Refused;
    if (!RecoverLink(0, kResyncMs)) return TFlashStep::LinkLost;
    if (end == TEraseEnd::Ended) return TFlashStep::Done;
    // No clean end: asked for again. Erasing twice does no harm, and only a
    // clean answer tells that the area is ready for the write.
  }
  return TFlashStep::Unconfirmed;
}

TVaultCore::TFlashStep TVaultCore::WriteInStep(std::uint32_t address, const std::uint8_t* data, int length) {
  try {
    if (WriteBlockStatus(address, data, length) == 0) return TFlashStep::Done;
    // Refused (a payload the line changed fails the bootloader's check
    // word): it took the whole payload, and a programming status may still
    // follow a failed transfer. What it programmed of the block is not
    // known.
    return RecoverLink(0, kAfterWriteResyncMs) ? TFlashStep::Refused : TFlashStep::LinkLost;
  } catch (...) {
  }
  // The bootloader may have taken the header and still wait for the
  // payload, or for bytes of it the line lost. The block may be programmed
  // or not, in full or in part; the caller reads back what is there.
  return RecoverLink(WritePayloadBytes(length), kAfterWriteResyncMs) ? TFlashStep::Unconfirmed
                                                                      : TFlashStep::LinkLost;
}

bool TVaultCore::ReadInStep(std::uint32_t address, std::uint8_t* buffer, int length) {
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    try {
      ReadBlock(address, buffer, length);
      return true;
    } catch (...) {
    }
    if (!RecoverLink(0, kResyncMs)) return false;
  }
  return false;
}

int TVaultCore::EraseRefusal(TFlashStep erased) {
  switch (erased) {
    case TFlashStep::Refused: return JOB_ERASE_REFUSED;
    case TFlashStep::LinkLost: return JOB_FAILED;
    default: return 0;
  }
}

int TVaultCore::JobResult(TWritten written, int differs) {
  switch (written) {
    case TWritten::Done: return JOB_DONE;
    case TWritten::Differs: return differs;
    default: return JOB_FAILED;
  }
}

TVaultCore::TReadBack TVaultCore::ReadBack(std::uint32_t address, const std::uint8_t* expected, int length) {
  std::vector<std::uint8_t> back(static_cast<std::size_t>(length));
  // A reply from before the write, an old copy of the flash, is as whole
  // and valid as a fresh one: a read-back that differs is read once more
  // before the difference counts.
  for (int read = 0; read < 2; ++read) {
    std::fill(back.begin(), back.end(), std::uint8_t{0});
    if (!ReadInStep(address, back.data(), length)) return TReadBack::Unreadable;
    if (std::equal(back.begin(), back.end(), expected)) return TReadBack::Equal;
  }
  return TReadBack::Differs;
}

TVaultCore::TWritten TVaultCore::WriteAndReadBack(std::uint32_t address, const std::uint8_t* data, int length) {
  const TFlashStep written = WriteInStep(address, data, length);
  if (written == TFlashStep::LinkLost) return TWritten::Failed;
  // The area may hold part of the refused write: erased and written again.
  if (written == TFlashStep::Refused) return TWritten::Again;
  switch (ReadBack(address, data, length)) {
    case TReadBack::Equal:
      return TWritten::Done;
    case TReadBack::Unreadable:
      return TWritten::Failed;
    case TReadBack::Differs:
      break;
  }
  // Programmed as the bootloader reported, yet different: the flash did not
  // take it. After a failed reply the write may not have got through:
  // erased and written again.
  return written == TFlashStep::Done ? TWritten::Differs : TWritten::Again;
}

TVaultCore::TFlashStep TVaultCore::EraseOwnAreas() {
  TFlashStep step = TFlashStep::Done;
  for (const std::uint8_t* form : {kLegacyEraseFirst, kLegacyEraseSecond}) {
    step = EraseInStep(form, 1);
    if (step == TFlashStep::Refused || step == TFlashStep::LinkLost) return step;
  }
  return step;
}

void TVaultCore::SwitchJobRate(int index) {
  // A switch whose reply was spoiled leaves the bootloader and the port at
  // one rate, but maybe the old one: one more try then. A bootloader that
  // answered a greeting at neither rate gets none.
  if (SetUpdateBaud(index) != 1 && !linkLost_) SetUpdateBaud(index);
}

// ---------------------------------------------------------------------------
// Defaults.

int TVaultCore::WriteDefaults(int a1, int a2, int a3, int a4, int a5, int a6, int a7, int a8, int a9, int a10, int a11,
                              int a12, std::string s13, std::string s14) {
  return WriteDefaultsRecord(a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, &s13, &s14);
}

int TVaultCore::WriteDefaultsRecord(int a1, int a2, int a3, int a4, int a5, int a6, int a7, int a8, int a9, int a10,
                                    int a11, int a12, std::string* s13, std::string* s14) {
  if (!Connected.load()) return JOB_NOT_CONNECTED;
  DefaultsValues v;
  v.a1 = a1, v.a2 = a2, v.a3 = a3, v.a4 = a4, v.a5 = a5, v.a6 = a6;
  v.a7 = a7, v.a8 = a8, v.a9 = a9, v.a10 = a10, v.a11 = a11, v.a12 = a12;
  if (s13 != nullptr) v.s13 = *s13;
  if (s14 != nullptr) v.s14 = *s14;

  // Older bootloaders keep the record in their own flash: they are given a
  // booter image with it, which must be at hand before anything is erased.
  const bool legacy = BooterVersion.load() < kNewerBooterVersion;
  Bytes image;
  if (legacy) {
    const std::string folder = GetLibraryFolder();
    if (folder.empty()) return JOB_NO_FOLDER;
    const std::string path = folder + (IsRm4MotorType(a1) ? kImageRm4 : kImageVexmid);
    if (!platform::FileExists(path)) return JOB_IMAGE_UNREADABLE;
    const int r = ReadBooterImage(path, image);
    if (r != JOB_DONE) return r;
  }

  ParkedJob job(*this, CMD_WRITE_ACCESS, ST_WRITE_ACCESS_READY, kWriteParkMs);
  if (!job.Ready()) return job.Refusal();
  try {
    if (legacy) PortRef().SetFixedTimeouts(kLegacyWriteTimeoutMs);
    // The worker's last greeting, or its answer, may still be on its way. A
    // bootloader that answers no greeting is not written to.
    if (!ResyncLink(kJobSyncMs)) return JOB_FAILED;
    return legacy ? WriteLegacyDefaultsParked(v, image) : WriteDefaultsParked(v);
  } catch (...) {
    // A port error outside the steps (its time-outs cannot be set).
    return JOB_FAILED;
  }
}

int TVaultCore::WriteDefaultsParked(const DefaultsValues& v) {
  constexpr int size = static_cast<int>(DefaultsRecord::SIZE);
  if (!ReadInStep(DefaultsRecord::ADDRESS, Defaults.bytes.data(), size)) {
    // Read again after every failed reply, the old record still did not
    // come: the bootloader does not serve this link, and an erase now would
    // most likely leave the motor without any record. Nothing is erased.
    LegacyDefaults.bytes.fill(0);
    Defaults.bytes.fill(0);
    return JOB_READ_FAILED;
  }
  Defaults.Write(v);
  for (int round = 0; round < kFlashRounds; ++round) {
    const TFlashStep erased = EraseInStep(kDefaultsSectorErase, 2);
    if (const int refused = EraseRefusal(erased)) return refused;
    // Erased or maybe erased: the record follows in any case.
    const TWritten written = WriteAndReadBack(DefaultsRecord::ADDRESS, Defaults.bytes.data(), size);
    if (written != TWritten::Again) return JobResult(written, JOB_RECORD_DIFFERS);
  }
  return JOB_FAILED;
}

int TVaultCore::WriteLegacyDefaultsParked(const DefaultsValues& v, const Bytes& image) {
  constexpr int size = static_cast<int>(LegacyDefaultsRecord::SIZE);
  const std::uint32_t address = LegacyDefaultsRecord::WriteAddress(v.a1);
  if (!ReadInStep(address, LegacyDefaults.bytes.data(), size)) {
    // Without the old record, its bytes that this write keeps are unknown:
    // nothing is erased.
    LegacyDefaults.bytes.fill(0);
    Defaults.bytes.fill(0);
    return JOB_READ_FAILED;
  }
  LegacyDefaults.Write(v);
  vault::TSerCom& port = PortRef();
  const int imageSize = static_cast<int>(image.size());
  for (int round = 0; round < kFlashRounds; ++round) {
    port.SetFixedTimeouts(kLegacyWriteTimeoutMs);
    if (const int refused = EraseRefusal(EraseOwnAreas())) return refused;
    // The bootloader is replaced by the image, and the record follows. The
    // image is read back as the booter update reads it, whatever the
    // statuses said: an image stored wrong leaves the motor without a
    // bootloader after its next reset. It is erased and written again in
    // the next round, and so is a refused record, which shares its erase.
    port.SetFixedTimeouts(kImageWriteTimeoutMs);
    const TWritten booter = WriteAndReadBack(0, image.data(), imageSize);
    if (booter == TWritten::Failed) return JOB_FAILED;
    if (booter != TWritten::Done) continue;
    const TWritten written = WriteAndReadBack(address, LegacyDefaults.bytes.data(), size);
    if (written != TWritten::Again) return JobResult(written, JOB_RECORD_DIFFERS);
  }
  return JOB_FAILED;
}

int TVaultCore::ReadDefaults(int* a1, int* a2, int* a3, int* a4, int* a5, int* a6, int* a7, int* a8, int* a9,
                             int* a10, int* a11, int* a12, std::string* s13, std::string* s14) {
  if (!Connected.load()) {
    RequestReconnect();
    return JOB_NOT_CONNECTED;
  }
  int* const outs[12] = {a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12};
  if (std::find(std::begin(outs), std::end(outs), nullptr) != std::end(outs) || s13 == nullptr || s14 == nullptr) {
    return JOB_READ_FAILED;
  }
  const bool legacy = BooterVersion.load() < kNewerBooterVersion;

  ParkedJob job(*this, CMD_READ_ACCESS, ST_READ_ACCESS_READY, kReadParkMs);
  if (!job.Ready()) return job.Refusal();
  DefaultsValues v;
  try {
    if (legacy) PortRef().SetFixedTimeouts(kLegacyReadTimeoutMs);
    if (!ResyncLink(kJobSyncMs)) return JOB_READ_FAILED;
    if (!legacy) {
      if (!ReadInStep(DefaultsRecord::ADDRESS, Defaults.bytes.data(), static_cast<int>(DefaultsRecord::SIZE))) {
        return JOB_READ_FAILED;
      }
      if (!Defaults.Present()) return JOB_NO_RECORD;
      v = Defaults.Read();
    } else {
      if (!ReadInStep(LegacyDefaultsRecord::READ_ADDRESS, LegacyDefaults.bytes.data(),
                      static_cast<int>(LegacyDefaultsRecord::SIZE))) {
        return JOB_READ_FAILED;
      }
      if (!LegacyDefaults.Present()) return JOB_NO_RECORD;
      // Older layouts leave some values as the caller passed them.
      v.a6 = *a6, v.a9 = *a9, v.a11 = *a11, v.a12 = *a12;
      LegacyDefaults.Read(v);
    }
  } catch (...) {
    return JOB_READ_FAILED;
  }
  *a1 = v.a1, *a2 = v.a2, *a3 = v.a3, *a4 = v.a4, *a5 = v.a5, *a6 = v.a6;
  *a7 = v.a7, *a8 = v.a8, *a9 = v.a9, *a10 = v.a10, *a11 = v.a11, *a12 = v.a12;
  *s13 = v.s13;
  *s14 = v.s14;
  return JOB_DONE;
}

// ---------------------------------------------------------------------------
// Flash into a file.

int TVaultCore::ReadFlashData(const std::string& path, int* start, int* length, int* done) {
  if (!Connected.load()) {
    RequestReconnect();
    return JOB_NOT_CONNECTED;
  }
  if (start == nullptr || length == nullptr || done == nullptr) return JOB_READ_FAILED;
  const std::int64_t first = *start;
  const std::int64_t count = *length;
  if (count == 0) return JOB_NO_LENGTH;
  // In 64 bits, so that no sum wraps into the flash; a range that begins
  // or runs below address 0 is not in it either.
  if (first < 0 || count < 0 || first + count > kFlashEnd) return JOB_OUT_OF_RANGE;

  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file.is_open()) return JOB_READ_FAILED;

  ParkedJob job(*this, CMD_READ_ACCESS, ST_READ_ACCESS_READY, kReadParkMs);
  if (!job.Ready()) return job.Refusal();
  // A length below one block reads nothing.
  const std::int64_t blocks = count / kFlashBlock;
  // The caller may watch the counter from another thread.
  std::atomic_ref<int> doneCount(*done);
  // A bootloader that answers no greeting is not switched to another rate.
  if (!ResyncLink(kJobSyncMs)) return JOB_READ_FAILED;
  SwitchJobRate(kFlashReadBaudIndex);
  bool ok = true;
  std::array<std::uint8_t, kFlashBlock> block{};
  std::array<std::uint8_t, kFlashBlock> previous{};
  for (std::int64_t i = 0; i < blocks && ok; ++i) {
    const std::uint32_t address = static_cast<std::uint32_t>(first + i * kFlashBlock);
    ok = false;
    for (int attempt = 0; attempt < kReadAttempts && !ok; ++attempt) {
      try {
        ReadBlock(address, block.data(), kFlashBlock);
        // A reply that arrives twice, or one the bootloader gives again,
        // carries a valid check word and can answer the next request: the
        // block it passes for is the one before. A block equal to that one
        // is read again at its own address, and that read counts: a stale
        // reply leaves nothing behind that a greeting would notice.
        if (i > 0 && block == previous) ReadBlock(address, block.data(), kFlashBlock);
        ok = true;
      } catch (...) {
        if (!RecoverLink(0, kResyncMs)) break;
      }
    }
    if (!ok) break;
    file.write(reinterpret_cast<const char*>(block.data()), kFlashBlock);
    file.flush();
    if (!file.good()) {
      ok = false;
      break;
    }
    previous = block;
    doneCount.fetch_add(kFlashBlock);
  }
  file.close();
  if (file.fail()) ok = false;
  // The worker's rate again, after a failure too: the worker greets at it.
  SwitchJobRate(kWorkerBaudIndex);
  return ok ? JOB_DONE : JOB_READ_FAILED;
}

// ---------------------------------------------------------------------------
// The bootloader itself.

int TVaultCore::UpdateBooter(const std::string& path) {
  if (!platform::FileExists(path)) return JOB_NO_FILE;
  if (!Connected.load()) return JOB_NOT_CONNECTED;
  if (GetLibraryFolder().empty()) return JOB_NO_FOLDER;
  Bytes image;
  const int r = ReadBooterImage(path, image);
  if (r != JOB_DONE) return r;

  ParkedJob job(*this, CMD_WRITE_ACCESS, ST_WRITE_ACCESS_READY, kWriteParkMs);
  if (!job.Ready()) return job.Refusal();
  try {
    if (!ResyncLink(kJobSyncMs)) return JOB_FAILED;
    return UpdateBooterParked(image);
  } catch (...) {
    return JOB_FAILED;
  }
}

int TVaultCore::UpdateBooterParked(const Bytes& image) {
  const bool legacy = BooterVersion.load() < kNewerBooterVersion;
  const int size = static_cast<int>(image.size());
  for (int round = 0; round < kFlashRounds; ++round) {
    const TFlashStep erased = legacy ? EraseOwnAreas() : EraseInStep(kBooterSectorErase, 2);
    if (const int refused = EraseRefusal(erased)) return refused;
    // Once the sector is (maybe) erased, the image must follow: a motor
    // left like this has no bootloader after its next reset.
    const TWritten written = WriteAndReadBack(0, image.data(), size);
    if (written != TWritten::Again) return JobResult(written, JOB_IMAGE_DIFFERS);
  }
  return JOB_FAILED;
}

// ---------------------------------------------------------------------------
// One command of the caller's.

bool TVaultCore::SendCustomCommand(std::uint8_t first, const std::uint8_t* data, int length) {
  if (length < 0 || length > motor::MAX_FRAME_LENGTH || (length > 0 && data == nullptr)) return false;
  // Without a connection, as the other jobs: only OpenPort brings one, and
  // a job waiting for its park would keep OpenPort out meanwhile.
  if (!Connected.load()) return false;
  ParkedJob job(*this, CMD_CUSTOM_COMMAND, ST_CUSTOM_READY, kReadParkMs);
  if (!job.Ready()) return false;
  if (!ResyncLink(kJobSyncMs)) return false;
  try {
    SendFrame(first, data, length);
    // The frame carries the caller's first byte unchanged, and the
    // bootloader's reply repeats it; the reply's content is not used.
    int count = 0;
    motor::ReadReplyOn(PortRef(), first, kCustomReplyMs, nullptr, count, [] { return 1; });
    return true;
  } catch (...) {
    // What the command's reply left on the line must not reach the
    // worker's greeting. A command that left the bootloader gets no
    // answer to the greeting either: one try is enough.
    ResyncLink(0);
    return false;
  }
}
