// Hand-overs at random: several host threads call the library's exports at
// random moments against the simulated motor, and after every call the test
// checks what the author of a host program relies on:
// - an update or a start reported as done shows in the motor (the whole
//   package written, the file flashed, the start of the application heard),
//   whether the blocking call said so or the console's poll did (the
//   progress read 99999, then the result 0);
// - a blocking update that reported a failure has nothing of it reach the
//   motor afterwards, nor has an update whose poll read its end;
// - a start given while another caller's ClosePort is under way, which
//   returns 1, has nothing of it reach a motor once the close has returned;
// - a start is refused only while another caller's request waits, and what
//   was refused is never written; a sound package is never refused as
//   unusable, also when the start comes during another classic update's
//   steps (it waits its turn);
// - a start given after another one was reported over never has its writes
//   before that one's;
// - ClosePort 1: the port is closed when it returns;
// - a Configure that returns 0 (the library busy, or the port asked for
//   held by someone else, so that it cannot be opened) leaves the library
//   where it was: until a later Configure returns 1, nothing reaches a
//   motor on another port;
// - every export returns within its bound, and unloading ends the worker;
// - once every caller has its answer and a close has dropped what waited,
//   the next connection runs nothing.
// Each check holds on correct code whatever the timing: the motor's records
// are told apart by their content (each classic start erases areas of its
// own), and their order is the line's. A second motor of the same kind
// waits on another port, and busy callers point the library at one or the
// other (Configure): a start reaches one motor only, what it reports done
// is whole in that motor, and every check above holds for both.
//
// Half of the seeds make calm sequences: an answering motor, two
// threads, no close but the last one, updates in a row; there the reports
// of success come many times a minute. The others are busy: closes, jobs,
// silence, starts from every thread, starts given while a close is under
// way, classic starts during another classic update, and Configure to
// either port, now and then to one that another program holds open. Each
// run prints how many reports of success of each kind it checked against
// the motor.
//
// Every sequence prints its seed; a failure names it with every call made.
// One seed again: FW_HANDOVER_SEED=<seed> with the soak test below, which
// otherwise runs random seeds for FW_SOAK_SECONDS (scripts/soak-handover.sh);
// FW_HANDOVER_LOG prints the calls of every sequence.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "modbus/Common_defines.h"
#include "platform/SerialLine.h"
#include "tests/host/HostBench.h"

namespace {

using hosttest::BooterWithFirmware;
using hosttest::Bytes;
using hosttest::ClassicPackage;
using hosttest::ClockScale;
using hosttest::G3Motor;
using hosttest::Library;
using hosttest::ModbusPackage;
using hosttest::Scratch;

constexpr int kPort = 54;
constexpr int kOtherPort = 60;
constexpr int kClassicFileType = 4351;
constexpr int kRefused = -3;
constexpr int kUnusable = -112;
// The motors' ports, in the order of the motors.
constexpr int kMotorPorts[] = {kPort, kOtherPort};
// A held port's Configure that was not made: the library had the port.
constexpr int kNotHeld = INT_MIN + 1;
constexpr std::uint8_t kStartApp = 0xA7;
constexpr double kClockScale = 4;
constexpr int kProgressEnded = hosttest::kProgressEnded;
// What a poll records when it never read the end.
constexpr int kPollGaveUp = INT_MIN;

// What a sequence is made of: calm or busy, the motor, its silence, how many
// starts the callers give, whether they give starts that do not wait, and
// whether the motor's erase areas take seconds each.
enum class Silence { Never, Always, Toggling };
struct Config {
  unsigned seed = 0;
  bool calm = false;
  bool modbusMotor = false;
  Silence silence = Silence::Never;
  bool fewStarts = false;
  bool nonBlocking = false;
  bool slowErase = false;
  int threads = 3;
  // Clock ms. A sanitizer slows the clock down (its run-time slows every
  // byte), and a shorter sequence keeps its run within bounds.
  std::uint32_t durationMs = fwtest::kSlowdown > 1.0 ? 30000 : 40000;

  std::string Describe() const {
    std::ostringstream o;
    o << "seed " << seed << ": " << (calm ? "calm" : "busy") << ", "
      << (modbusMotor ? "third-generation motor" : "classic bootloader") << (slowErase ? " with slow erase areas" : "")
      << ", " << (silence == Silence::Never ? "answering" : silence == Silence::Always ? "silent" : "silent now and then");
    if (!calm) o << ", " << (fewStarts ? "few starts" : "many starts") << (nonBlocking ? ", starts that do not wait" : "");
    o << ", " << threads << " threads, " << durationMs / 1000 << " s";
    return o.str();
  }
};

// The seed's low digits pick the configuration, so that a run of
// consecutive seeds covers every kind; the rest picks the calls. Every
// second seed is calm, on each motor in turn.
Config ConfigOf(unsigned seed) {
  Config c;
  c.seed = seed;
  c.calm = seed % 2 == 0;
  if (c.calm) {
    c.modbusMotor = (seed / 2) % 2 == 1;
    c.slowErase = !c.modbusMotor && (seed / 4) % 3 == 1;
    c.threads = 2;
    return c;
  }
  const unsigned b = seed / 2;  // 0, 1, 2, ... over the busy seeds
  c.modbusMotor = b % 2 == 1;
  c.silence = static_cast<Silence>((b / 2) % 3);
  c.fewStarts = (b / 6) % 2 == 1;
  c.nonBlocking = (b / 3) % 2 == 1;
  c.slowErase = !c.modbusMotor && (b / 2) % 2 == 1;
  c.threads = 2 + static_cast<int>(seed % 5 % 3);
  return c;
}

enum class Call {
  OpenPort,
  ClosePort,
  StartFmw,
  BlockingClassic,
  BlockingModbus,
  UpdateClassic,
  UpdateModbus,
  PollClassic,
  PollModbus,
  InRow,
  ReadDefaults,
  ReadFlash,
  GetConnected,
  GetProgress,
  Configure,
  ConfigureHeld,
  CloseWithStart,
  ClassicDuringClassic,
  Pause,
};

const char* NameOf(Call c) {
  switch (c) {
    case Call::OpenPort: return "OpenPort";
    case Call::ClosePort: return "ClosePort";
    case Call::StartFmw: return "StartFmw";
    case Call::BlockingClassic: return "UpdateFirmwareBlocking(classic)";
    case Call::BlockingModbus: return "UpdateFirmwareBlocking(motor firmware)";
    case Call::UpdateClassic: return "UpdateFirmware";
    case Call::UpdateModbus: return "UpdateFirmwareExtended";
    case Call::PollClassic: return "UpdateFirmware, poll";
    case Call::PollModbus: return "UpdateFirmwareExtended, poll";
    case Call::InRow: return "updates in a row";
    case Call::ReadDefaults: return "GetDefaultsString";
    case Call::ReadFlash: return "GetFlashData";
    case Call::GetConnected: return "GetConnected";
    case Call::GetProgress: return "GetUpdateProgress";
    case Call::Configure: return "Configure";
    case Call::ConfigureHeld: return "Configure to a port held by another program";
    case Call::CloseWithStart: return "ClosePort and a start during it";
    case Call::ClassicDuringClassic: return "a classic start during another classic update";
    case Call::Pause: return "pause";
  }
  return "?";
}

bool IsStart(Call c) {
  return c == Call::StartFmw || c == Call::BlockingClassic || c == Call::BlockingModbus || c == Call::UpdateClassic ||
         c == Call::UpdateModbus || c == Call::PollClassic || c == Call::PollModbus;
}
bool IsPoll(Call c) { return c == Call::PollClassic || c == Call::PollModbus; }
bool IsBlocking(Call c) { return c == Call::BlockingClassic || c == Call::BlockingModbus; }
bool IsClassic(Call c) { return c == Call::BlockingClassic || c == Call::UpdateClassic || c == Call::PollClassic; }
bool IsModbus(Call c) { return c == Call::BlockingModbus || c == Call::UpdateModbus || c == Call::PollModbus; }
bool IsUpdateStart(Call c) { return IsStart(c) && c != Call::StartFmw; }
bool IsJob(Call c) { return c == Call::ReadDefaults || c == Call::ReadFlash; }
// Calls after which the library may open the port.
bool Opens(Call c) { return c == Call::OpenPort || IsStart(c); }

// How long another program holds a port at most after the Configure.
constexpr std::uint32_t kHoldMs = 3000;

// How long each export may take (clock ms), from the waits the library
// documents, with room for a loaded machine; the blocking update has no
// bound but the end of its update.
std::uint32_t BoundOf(Call c, std::uint32_t durationMs) {
  constexpr std::uint32_t kSlack = 10000;
  switch (c) {
    case Call::OpenPort: return 20000 + 20000 + kSlack;          // the port, then the catch
    case Call::ClosePort: return 20000 + 2000 + kSlack;          // the request, then a close under way
    case Call::Configure: return 20000 + kSlack;                 // the port between two passes
    case Call::ConfigureHeld: return 20000 + kHoldMs + kSlack;   // the same, then the hold
    case Call::StartFmw: return 10000 + 20000 + kSlack;          // taken, then the start's own road
    case Call::ReadDefaults:
    case Call::ReadFlash: return 30000 + 30000 + 10000 + kSlack;  // the job before, the park, the transfer
    case Call::BlockingClassic:
    case Call::BlockingModbus:
    case Call::PollClassic:
    case Call::PollModbus: return durationMs + 180000;
    default: return kSlack;                                       // no waits at all
  }
}

// A weighted pick. In calm sequences the first thread updates, one update
// after another, and the other one mostly opens the port and looks on,
// giving a start now and then; both give only the starts their motor can
// take and never close the port, so that one caller's failure does not turn
// every later poll's result.
Call Pick(std::mt19937& rng, const Config& cfg, int thread) {
  std::vector<std::pair<Call, int>> weights;
  const bool updater = thread == 0;
  if (cfg.calm && cfg.modbusMotor && updater) {
    weights = {{Call::BlockingModbus, 4}, {Call::PollModbus, 4}, {Call::InRow, 3}, {Call::GetProgress, 1}};
  } else if (cfg.calm && cfg.modbusMotor) {
    weights = {{Call::StartFmw, 1},    {Call::BlockingModbus, 1}, {Call::PollModbus, 2},
               {Call::GetProgress, 3}, {Call::GetConnected, 1},   {Call::Configure, 1},
               {Call::ConfigureHeld, 1}, {Call::Pause, 6}};
  } else if (cfg.calm && updater) {
    weights = {{Call::StartFmw, 5}, {Call::BlockingClassic, 4}, {Call::PollClassic, 4}, {Call::InRow, 3},
               {Call::ClassicDuringClassic, 2}, {Call::GetProgress, 1}};
  } else if (cfg.calm) {
    weights = {{Call::OpenPort, 2},  {Call::GetConnected, 3}, {Call::GetProgress, 3}, {Call::ReadDefaults, 2},
               {Call::ReadFlash, 2}, {Call::PollClassic, 1},  {Call::Configure, 1}, {Call::ConfigureHeld, 1},
               {Call::Pause, 6}};
  } else {
    const int start = cfg.fewStarts ? 1 : 8;
    const int nonBlocking = cfg.nonBlocking ? start / 2 + 1 : 0;
    const int poll = cfg.fewStarts ? 1 : 3;
    weights = {
        {Call::OpenPort, 6},           {Call::ClosePort, 3},           {Call::StartFmw, start},
        {Call::BlockingClassic, start}, {Call::BlockingModbus, start},  {Call::UpdateClassic, nonBlocking},
        {Call::UpdateModbus, nonBlocking}, {Call::PollClassic, poll},  {Call::PollModbus, poll},
        {Call::InRow, 1},              {Call::ReadDefaults, 6},        {Call::ReadFlash, 5},
        {Call::GetConnected, 6},        {Call::GetProgress, 6},        {Call::Pause, 8},
        {Call::Configure, 4},           {Call::CloseWithStart, 4},   {Call::ConfigureHeld, 2},
        {Call::ClassicDuringClassic, cfg.modbusMotor ? 0 : 3},
    };
  }
  int total = 0;
  for (const auto& w : weights) total += w.second;
  int r = std::uniform_int_distribution<int>(0, total - 1)(rng);
  for (const auto& w : weights) {
    if (r < w.second) return w.first;
    r -= w.second;
  }
  return Call::Pause;
}

// The update one call of a row of updates gives: those the motor takes when
// the sequence is calm, any when it is busy.
Call PickInRow(std::mt19937& rng, const Config& cfg) {
  std::vector<Call> kinds;
  if (!cfg.calm || !cfg.modbusMotor) kinds.insert(kinds.end(), {Call::PollClassic, Call::BlockingClassic});
  if (!cfg.calm || cfg.modbusMotor) kinds.insert(kinds.end(), {Call::PollModbus, Call::BlockingModbus});
  return kinds[std::uniform_int_distribution<std::size_t>(0, kinds.size() - 1)(rng)];
}

// One start a caller gave, told apart on the motor by its content.
struct StartRecord {
  int id = 0;
  Call call = Call::StartFmw;
  std::uint32_t given = 0;
  std::uint32_t returned = 0;
  // Over for its caller: its call returned, or its poll read the end (never
  // for a start that does not wait, nor for a poll that gave up).
  std::optional<std::uint32_t> reported;
  // When the start export itself returned (for a poll, before its poll).
  std::uint32_t startReturned = 0;
  // A ClosePort that returned 1 then, and was under way when the start
  // export returned: nothing of the start may come after it.
  std::optional<std::uint32_t> closedAt;
  bool refused = false;
  int result = 0;
  std::shared_ptr<ClassicPackage> classic;
  std::shared_ptr<ModbusPackage> modbus;
};

struct CallRecord {
  int thread = 0;
  Call call = Call::Pause;
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  int result = 0;
  int start = -1;  // its StartRecord
  // A poll: what its start returned, and when it read the end.
  int started = 0;
  std::optional<std::uint32_t> polledEnd;
};

// What a call gave its caller: its result; for a poll, what the start
// returned and when the progress read the end.
struct Outcome {
  int result = 0;
  int started = 0;
  std::uint32_t startReturned = 0;
  std::optional<std::uint32_t> ended;
};

// Which writes on the motor carry the blocks of a classic package, and
// when the motor took each; with `areas`, the erases of those areas too.
std::vector<std::uint32_t> WritesOf(const std::vector<sim::WriteRecord>& writes, const ClassicPackage& pkg,
                                    const std::vector<sim::EraseRecord>& erases = {},
                                    const std::vector<std::uint8_t>& areas = {}) {
  std::vector<std::uint32_t> times;
  for (const sim::WriteRecord& w : writes) {
    bool mine = w.epp ? (w.address == ClassicPackage::kEppAddress && w.data == pkg.epp) : false;
    for (const auto& [address, bytes] : pkg.data) mine = mine || (!w.epp && w.address == address && w.data == bytes);
    if (mine) times.push_back(w.timeMs);
  }
  for (const sim::EraseRecord& e : erases) {
    if (!e.sectorForm && std::find(areas.begin(), areas.end(), e.area) != areas.end()) times.push_back(e.timeMs);
  }
  return times;
}

std::vector<std::uint32_t> FilesOf(const std::vector<sim::ModbusFileRecord>& files, const Bytes& image,
                                   bool acceptedOnly, std::uint32_t by = UINT32_MAX) {
  std::vector<std::uint32_t> times;
  for (const auto& f : files) {
    if (f.file == image && (f.accepted || !acceptedOnly) && f.timeMs <= by) times.push_back(f.timeMs);
  }
  return times;
}

// The kinds of report of success that the motor must show.
const char* const kSuccessKinds[] = {"blocking classic 0", "blocking Modbus 0", "StartFmw 1", "poll classic 0",
                                     "poll Modbus 0"};

const char* SuccessKindOf(Call c) {
  switch (c) {
    case Call::BlockingClassic: return kSuccessKinds[0];
    case Call::BlockingModbus: return kSuccessKinds[1];
    case Call::StartFmw: return kSuccessKinds[2];
    case Call::PollClassic: return kSuccessKinds[3];
    case Call::PollModbus: return kSuccessKinds[4];
    default: return nullptr;
  }
}

struct Counts {
  std::size_t erases = 0, writes = 0, starts = 0, files = 0, initiates = 0;
  bool operator==(const Counts&) const = default;
  std::string Describe() const {
    std::ostringstream o;
    o << erases << " erases, " << writes << " writes, " << starts << " starts of the application, " << files
      << " files flashed, " << initiates << " downloads announced";
    return o.str();
  }
};

using Motors = std::vector<sim::SimMotor*>;

Counts CountsOf(const Motors& motors) {
  Counts c;
  for (const sim::SimMotor* m : motors) {
    c.erases += m->Erases().size();
    c.writes += m->Writes().size();
    for (const auto& f : m->Frames()) c.starts += f.first == kStartApp ? 1 : 0;
    c.files += m->ModbusFiles().size();
    c.initiates += hosttest::Initiates(*m);
  }
  return c;
}

// What every motor recorded, in one list.
template <typename Record>
std::vector<Record> AllOf(const Motors& motors, std::vector<Record> (sim::SimMotor::*records)() const) {
  std::vector<Record> all;
  for (const sim::SimMotor* m : motors) {
    const std::vector<Record> mine = (m->*records)();
    all.insert(all.end(), mine.begin(), mine.end());
  }
  return all;
}

// Waits until the motor has taken in everything sent to it (its byte count
// stands still for a while), within the limit.
void Drain(const sim::SimMotor& m, std::uint32_t limitMs) {
  const std::uint32_t start = platform::GetTickCount();
  std::size_t heard = m.BytesHeard();
  std::uint32_t still = platform::GetTickCount();
  while (platform::GetTickCount() - start < limitMs) {
    platform::Sleep(20);
    const std::size_t now = m.BytesHeard();
    if (now != heard) {
      heard = now;
      still = platform::GetTickCount();
    } else if (platform::GetTickCount() - still >= 500) {
      return;
    }
  }
}

// What a sequence did, for the closing figures.
struct Summary {
  std::size_t sequences = 0;
  std::size_t calls = 0;
  std::map<std::string, std::map<int, std::size_t>> results;  // call -> result -> how often
  std::map<std::string, std::size_t> checked;                 // kind of report of success -> how often checked
  std::size_t duringClose = 0;  // starts asked during a ClosePort that returned 1
};

class Sequence {
 public:
  Sequence(const Config& cfg, Library& lib, const Motors& motors, const Scratch& dir)
      : cfg_(cfg), lib_(lib), motors_(motors), dir_(dir) {}

  void Run() {
    const std::uint32_t begin = platform::GetTickCount();
    begin_.store(begin);
    std::atomic<bool> done{false};
    std::vector<std::future<void>> threads;
    for (int t = 0; t < cfg_.threads; ++t) {
      threads.push_back(std::async(std::launch::async, [this, t, begin] {
        std::mt19937 rng(cfg_.seed * 7919u + static_cast<unsigned>(t) * 104729u + 1u);
        while (platform::GetTickCount() - begin < cfg_.durationMs) {
          platform::Sleep(std::uniform_int_distribution<std::uint32_t>(0, 300)(rng));
          const Call call = Pick(rng, cfg_, t);
          if (call == Call::CloseWithStart) {
            CloseWithStart(t, rng);
            continue;
          }
          if (call == Call::ClassicDuringClassic) {
            ClassicDuringClassic(t, rng);
            continue;
          }
          if (call != Call::InRow) {
            DoConnected(t, call, rng);
            continue;
          }
          // One caller's updates one after another, each given as soon as
          // the one before is over for it.
          const int n = std::uniform_int_distribution<int>(2, 3)(rng);
          for (int i = 0; i < n && platform::GetTickCount() - begin < cfg_.durationMs; ++i) {
            DoConnected(t, PickInRow(rng, cfg_), rng);
          }
        }
      }));
    }
    std::future<void> silence;
    if (cfg_.silence == Silence::Toggling) {
      silence = std::async(std::launch::async, [this, begin, &done] {
        std::mt19937 rng(cfg_.seed * 31u + 7u);
        bool silent = false;
        while (!done.load() && platform::GetTickCount() - begin < cfg_.durationMs) {
          platform::Sleep(std::uniform_int_distribution<std::uint32_t>(2000, 8000)(rng));
          silent = !silent;
          for (sim::SimMotor* m : motors_) {
            if (silent) {
              m->SetFault(sim::Fault::Silent);
            } else {
              m->ClearFault(sim::Fault::Silent);
            }
          }
        }
      });
    }
    // Time is up: a close from one more caller ends what waits, so that the
    // last calls need not wait out their bounds.
    while (platform::GetTickCount() - begin < cfg_.durationMs) platform::Sleep(10);
    std::mt19937 rng(cfg_.seed);
    Do(cfg_.threads, Call::ClosePort, rng);
    // A call that never returns leaves nothing to check, and the library
    // cannot be unloaded under it.
    const auto limit = std::chrono::milliseconds(static_cast<long>(
        (cfg_.durationMs + 2 * BoundOf(Call::BlockingClassic, cfg_.durationMs)) / fwtest::ClockSpeedUp(kClockScale)));
    for (auto& f : threads) {
      if (f.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "%s\nA call did not return:\n%s", cfg_.Describe().c_str(), Log().c_str());
        std::abort();
      }
    }
    done.store(true);
    if (silence.valid()) silence.get();
  }

  // Every caller has its answer: a close drops what still waits, the motor
  // takes in what is on its way, and the next connection must run nothing.
  void Quiesce() {
    int closed = 0;
    for (int i = 0; i < 3 && closed != 1; ++i) closed = lib_->ClosePort();
    if (closed != 1) Fail("the closing ClosePort never returned 1");
    for (const sim::SimMotor* m : motors_) Drain(*m, 20000);
    const Counts before = CountsOf(motors_);
    for (sim::SimMotor* m : motors_) m->ClearFaults();
    lib_->OpenPort();
    // A third-generation firmware never answers the greeting of a bootloader.
    hosttest::WaitUntil([&] { return lib_->GetConnected(); }, cfg_.modbusMotor ? 4000 : 20000);
    platform::Sleep(2000);
    lib_->ClosePort();
    for (const sim::SimMotor* m : motors_) Drain(*m, 20000);
    const Counts after = CountsOf(motors_);
    if (!(after == before)) {
      Fail("after every start was answered and the close, the next connection ran one: " + before.Describe() +
           " became " + after.Describe());
    }
  }

  // The checks that read the motor's whole record.
  void CheckRecords() {
    const std::vector<sim::WriteRecord> writes = AllOf(motors_, &sim::SimMotor::Writes);
    const std::vector<sim::EraseRecord> erases = AllOf(motors_, &sim::SimMotor::Erases);
    const std::vector<sim::ModbusFileRecord> files = AllOf(motors_, &sim::SimMotor::ModbusFiles);
    std::vector<std::vector<sim::ByteRecord>> heard;
    for (const sim::SimMotor* m : motors_) heard.push_back(m->Log());
    std::lock_guard<std::mutex> guard(lock_);
    CheckConfiguresLocked(heard);
    // An erase belongs to the start whose package alone names its area.
    std::map<std::uint8_t, int> namedBy;
    for (const StartRecord& s : starts_) {
      if (s.classic) {
        for (std::uint8_t a : s.classic->areas) ++namedBy[a];
      }
    }
    auto recordsIn = [&](const StartRecord& s, const std::vector<sim::WriteRecord>& w,
                         const std::vector<sim::EraseRecord>& e, const std::vector<sim::ModbusFileRecord>& f) {
      if (s.classic) {
        std::vector<std::uint8_t> own;
        for (std::uint8_t a : s.classic->areas) {
          if (namedBy[a] == 1) own.push_back(a);
        }
        return WritesOf(w, *s.classic, e, own);
      }
      if (s.modbus) return FilesOf(f, s.modbus->rm4, false);
      return std::vector<std::uint32_t>{};
    };
    auto recordsOf = [&](const StartRecord& s) { return recordsIn(s, writes, erases, files); };
    for (const StartRecord& s : starts_) {
      const std::vector<std::uint32_t> mine = recordsOf(s);
      if (s.refused && !mine.empty()) Fail("start " + std::to_string(s.id) + " was refused, yet the motor took it");
      // A start stays with the motor it began on, whatever Configure asks meanwhile.
      const auto reached = std::count_if(motors_.begin(), motors_.end(), [&](const sim::SimMotor* m) {
        return !recordsIn(s, m->Writes(), m->Erases(), m->ModbusFiles()).empty();
      });
      if (reached > 1) Fail("start " + std::to_string(s.id) + " reached both motors");
      // Nothing of a start comes after its caller was told that it is over:
      // a blocking update that said it failed, a poll that read the end, a
      // close that returned 1 while the start was asked.
      const auto nothingAfter = [&](std::uint32_t over, const std::string& what) {
        for (std::uint32_t t : mine) {
          if (t > over) {
            Fail("start " + std::to_string(s.id) + ": " + what + " at " + std::to_string(over) +
                 ", yet a motor took some of it at " + std::to_string(t));
            return;
          }
        }
      };
      if (IsBlocking(s.call) && !s.refused && s.result != 0) {
        nothingAfter(s.returned, "returned " + std::to_string(s.result));
      }
      if (IsPoll(s.call) && s.reported) nothingAfter(*s.reported, "its poll read the end");
      if (s.closedAt) nothingAfter(*s.closedAt, "asked during a ClosePort that returned 1");
      if (!s.reported || mine.empty()) continue;
      // Everything of a start that is over for its caller comes before
      // anything of a start given afterwards.
      const std::uint32_t last = *std::max_element(mine.begin(), mine.end());
      for (const StartRecord& later : starts_) {
        if (later.given <= *s.reported) continue;
        const std::vector<std::uint32_t> theirs = recordsOf(later);
        if (theirs.empty()) continue;
        if (last > *std::min_element(theirs.begin(), theirs.end())) {
          Fail("start " + std::to_string(s.id) + " was reported over, yet the motor took it after start " +
               std::to_string(later.id) + ", given later");
        }
      }
    }
  }

  std::string Log() const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<CallRecord> calls = calls_;
    std::sort(calls.begin(), calls.end(), [](const CallRecord& a, const CallRecord& b) { return a.begin < b.begin; });
    std::ostringstream o;
    for (const CallRecord& c : calls) {
      o << "  t" << c.thread << " " << c.begin << ".." << c.end << " " << NameOf(c.call);
      if (c.start >= 0) {
        o << " [start " << c.start;
        const StartRecord& s = starts_[static_cast<std::size_t>(c.start)];
        if (s.closedAt) o << ", asked during a ClosePort that returned 1 at " << *s.closedAt;
        o << "]";
      }
      if (IsPoll(c.call)) {
        o << " -> " << c.started;
        if (c.started == 1) {
          if (c.polledEnd) {
            o << ", the end read at " << *c.polledEnd << ", result " << c.result;
          } else {
            o << ", the poll gave up";
          }
        }
        o << "\n";
        continue;
      }
      o << " -> " << c.result << "\n";
    }
    return o.str();
  }

  std::vector<std::string> Failures() const {
    std::lock_guard<std::mutex> guard(lock_);
    return failures_;
  }

  void AddTo(Summary& s) const {
    std::lock_guard<std::mutex> guard(lock_);
    ++s.sequences;
    for (const CallRecord& c : calls_) {
      if (c.call == Call::Pause) continue;
      ++s.calls;
      ++s.results[NameOf(c.call)][c.result];
    }
    for (const auto& [kind, n] : checked_) s.checked[kind] += n;
    for (const StartRecord& start : starts_) s.duringClose += start.closedAt ? 1 : 0;
  }

 private:
  // What the model knew when a call began.
  struct Before {
    std::uint32_t at = 0;
    int othersInForce = 0;
    int jobsActive = 0;
    int openersActive = 0;
    std::uint64_t startsGiven = 0;
    std::uint64_t jobsBegun = 0;
    std::uint64_t openersBegun = 0;
    int holdsActive = 0;
    std::uint64_t holdsBegun = 0;
  };

  // One Configure call as the library got it.
  struct ConfigureRecord {
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
    int port = 0;
    int result = 0;
  };

  void Fail(const std::string& what) {
    std::lock_guard<std::mutex> guard(failLock_);
    failures_.push_back(what);
  }

  int InForceLocked() const {
    int n = 0;
    for (const StartRecord& s : starts_) n += s.reported ? 0 : 1;
    return n;
  }

  // The updater of a calm sequence on a classic motor connects before the
  // starts that need the bootloader, as a host does; the other thread of a
  // calm sequence opens the port only when there is no connection.
  void DoConnected(int thread, Call call, std::mt19937& rng) {
    if (cfg_.calm && call == Call::OpenPort && lib_->GetConnected()) return;
    const bool needsBootloader = call == Call::StartFmw || call == Call::BlockingClassic;
    if (cfg_.calm && !cfg_.modbusMotor && thread == 0 && needsBootloader && !lib_->GetConnected()) {
      Do(thread, Call::OpenPort, rng);
    }
    Do(thread, call, rng);
  }

  // One call and its checks; the index of its record (none for a pause).
  std::optional<std::size_t> Do(int thread, Call call, std::mt19937& rng) {
    if (call == Call::Pause) {
      platform::Sleep(std::uniform_int_distribution<std::uint32_t>(0, 2000)(rng));
      return std::nullopt;
    }
    // The content of a start is made before its call, so that its record
    // can be told apart on the motor.
    std::shared_ptr<ClassicPackage> classic;
    std::shared_ptr<ModbusPackage> modbus;
    const int id = nextContent_.fetch_add(1);
    if (IsClassic(call)) {
      classic = std::make_shared<ClassicPackage>(dir_, 2, 1000u + static_cast<unsigned>(id) * 10u,
                                                 "classic" + std::to_string(id) + ".zpk");
      // Areas of its own, so that its erases are told apart too; a motor
      // with slow areas gets up to four of them (some 24 s of erasing).
      const int areas = cfg_.slowErase ? std::uniform_int_distribution<int>(1, 4)(rng) : 1;
      classic->areas.clear();
      for (int a = 0; a < areas; ++a) {
        classic->areas.push_back(static_cast<std::uint8_t>(1 + (id * 4) % 252 + a));
      }
      // Its blocks lie in its first area, which it erases before it writes them.
      for (auto& block : classic->data) block.first |= static_cast<std::uint32_t>(classic->areas.front()) << 16;
      if (!classic->Write()) Fail("a package could not be written");
    } else if (IsModbus(call)) {
      modbus = std::make_shared<ModbusPackage>(5000u + static_cast<unsigned>(id));
      if (!modbus->Write()) Fail("a package could not be written");
    }

    Before before;
    int startIndex = -1;
    std::size_t callIndex = 0;
    {
      std::lock_guard<std::mutex> guard(lock_);
      before.at = platform::GetTickCount();
      before.othersInForce = InForceLocked();
      before.jobsActive = jobsActive_;
      before.openersActive = openersActive_;
      before.startsGiven = startsGiven_;
      before.jobsBegun = jobsBegun_;
      before.openersBegun = openersBegun_;
      before.holdsActive = holdsActive_;
      before.holdsBegun = holdsBegun_;
      if (IsStart(call)) {
        StartRecord s;
        s.id = static_cast<int>(starts_.size());
        s.call = call;
        s.given = before.at;
        s.classic = classic;
        s.modbus = modbus;
        starts_.push_back(s);
        startIndex = s.id;
        ++startsGiven_;
      }
      if (IsJob(call)) {
        ++jobsActive_;
        ++jobsBegun_;
      }
      if (Opens(call)) {
        ++openersActive_;
        ++openersBegun_;
      }
      CallRecord record;
      record.thread = thread;
      record.call = call;
      record.begin = before.at;
      record.start = startIndex;
      calls_.push_back(record);
      callIndex = calls_.size() - 1;
    }

    Outcome outcome;
    if (IsPoll(call)) {
      outcome = StartAndPoll(call, classic, modbus);
    } else {
      outcome.result = Invoke(call, classic, modbus, rng);
    }
    const int result = outcome.result;
    const std::uint32_t end = platform::GetTickCount();
    if (!IsPoll(call)) outcome.startReturned = end;
    if (end - before.at > BoundOf(call, cfg_.durationMs)) {
      Fail(std::string(NameOf(call)) + " took " + std::to_string(end - before.at) + " ms");
    }

    std::lock_guard<std::mutex> guard(lock_);
    calls_[callIndex].end = end;
    calls_[callIndex].result = result;
    calls_[callIndex].started = outcome.started;
    calls_[callIndex].polledEnd = outcome.ended;
    if (IsJob(call)) --jobsActive_;
    if (Opens(call)) --openersActive_;
    if (startIndex >= 0) {
      StartRecord& s = starts_[static_cast<std::size_t>(startIndex)];
      s.result = result;
      s.returned = end;
      s.startReturned = outcome.startReturned;
      const int started = IsPoll(call) ? outcome.started : result;
      const bool waits = call == Call::UpdateClassic || call == Call::UpdateModbus || IsPoll(call);
      s.refused = IsUpdateStart(call) && (started == kRefused || started == kUnusable);
      if (IsUpdateStart(call) && started == kUnusable) {
        Fail(std::string(NameOf(call)) + " [start " + std::to_string(s.id) +
             "] was refused as unusable, yet its package is sound");
      }
      // A start that does not wait stays in force: nobody is told its end,
      // unless its caller polls the progress to the end.
      if (!waits || s.refused || started != 1) {
        s.reported = end;
      } else if (outcome.ended) {
        s.reported = *outcome.ended;
      }
      CheckStartLocked(s, before, end);
    }
    if (call == Call::ClosePort && result == 1) CheckClosedLocked(before);
    return callIndex;
  }

  // A ClosePort from a second thread of this caller, then (now and then) an
  // OpenPort, as a host does that reads the defaults next; and meanwhile
  // starts that the motor could take, one after another until the close
  // has returned: one of them comes while the close is under way, as the
  // others are refused while one waits. A close that returns 1 has such a
  // start go with it, unless the start came first; either way, nothing of
  // the start comes after the close has returned.
  void CloseWithStart(int thread, std::mt19937& rng) {
    static constexpr Call kClassicStarts[] = {Call::StartFmw, Call::BlockingClassic, Call::UpdateClassic,
                                              Call::PollClassic};
    static constexpr Call kModbusStarts[] = {Call::BlockingModbus, Call::UpdateModbus, Call::PollModbus};
    // Until the close returns (at most some 30 s), or the time is up.
    constexpr int kMostStarts = 300;
    const bool openAfter = std::uniform_int_distribution<int>(0, 1)(rng) == 1;
    std::mt19937 closeRng(static_cast<unsigned>(rng()));
    // A thread that a loaded machine starts late would ask its close after
    // the starts: they are asked only once the close's thread is at the call.
    std::promise<void> atTheCall;
    std::future<void> closing = atTheCall.get_future();
    std::atomic<bool> closed{false};
    std::future<std::optional<std::size_t>> close = std::async(std::launch::async, [&] {
      atTheCall.set_value();
      const std::optional<std::size_t> record = Do(thread, Call::ClosePort, closeRng);
      closed.store(true);
      if (openAfter) Do(thread, Call::OpenPort, closeRng);
      return record;
    });
    closing.wait();
    std::vector<std::size_t> starts;
    for (int n = 0; n < kMostStarts; ++n) {
      platform::Sleep(std::uniform_int_distribution<std::uint32_t>(20, 200)(rng));
      if (closed.load() || platform::GetTickCount() - begin_.load() >= cfg_.durationMs) break;
      const Call start = cfg_.modbusMotor
                             ? kModbusStarts[std::uniform_int_distribution<std::size_t>(0, 2)(rng)]
                             : kClassicStarts[std::uniform_int_distribution<std::size_t>(0, 3)(rng)];
      if (const std::optional<std::size_t> record = Do(thread, start, rng)) starts.push_back(*record);
    }
    const std::optional<std::size_t> record = close.get();
    std::lock_guard<std::mutex> guard(lock_);
    const CallRecord& c = calls_[*record];
    if (c.result != 1) return;
    for (const std::size_t index : starts) {
      StartRecord& s = starts_[static_cast<std::size_t>(calls_[index].start)];
      if (s.startReturned < c.end) s.closedAt = c.end;
    }
  }

  // A host that follows the console's poll: the start, then the progress
  // every 200 ms until it reads the end, then the result. A classic start
  // that finds no connection has the port opened a second later, as a host
  // does that starts first. The poll gives up only once the sequence is
  // over and the progress has stood still for a while.
  Outcome StartAndPoll(Call call, const std::shared_ptr<ClassicPackage>& classic,
                       const std::shared_ptr<ModbusPackage>& modbus) {
    Outcome out;
    const std::uint32_t begin = platform::GetTickCount();
    out.started = call == Call::PollClassic ? lib_->UpdateFirmware(classic->path)
                                            : lib_->UpdateFirmwareExtended(modbus->path, MOTOR_FIRMWARE);
    out.startReturned = platform::GetTickCount();
    out.result = out.started;
    if (out.started != 1) return out;
    constexpr std::uint32_t kPollMs = 200;
    constexpr std::uint32_t kStillMs = 30000;
    const std::uint32_t limit = BoundOf(call, cfg_.durationMs) - 10000;
    int last = INT_MIN;
    std::uint32_t lastChange = begin;
    bool opened = call != Call::PollClassic;
    for (;;) {
      platform::Sleep(kPollMs);
      // Taken once the reading is in: whatever the update did before it
      // came before this time.
      const int p = lib_->GetUpdateProgress();
      const std::uint32_t now = platform::GetTickCount();
      if (p == kProgressEnded) {
        out.ended = now;
        out.result = lib_->GetUpdateResult();
        return out;
      }
      if (p != last) {
        last = p;
        lastChange = now;
      }
      if (!opened && now - begin >= 1000) {
        opened = true;
        if (!lib_->GetConnected()) lib_->OpenPort();
      }
      const bool over = now - begin_.load() >= cfg_.durationMs + 5000;
      if ((over && now - lastChange >= kStillMs) || now - begin >= limit) {
        out.result = kPollGaveUp;
        return out;
      }
    }
  }

  // Configure, recorded with the port asked for.
  int Configure(int port) {
    const std::uint32_t begin = platform::GetTickCount();
    const int r = lib_->Configure(port);
    const std::uint32_t end = platform::GetTickCount();
    if (r == 1) configuredPort_.store(port);
    std::lock_guard<std::mutex> guard(lock_);
    configures_.push_back({begin, end, port, r});
    return r;
  }

  // Another program holds the port the library is not on (an adapter in
  // use elsewhere), and the host points the library there: with the
  // library's port open, the new one cannot be opened, and Configure must
  // return 0 and leave the library where it was. The hold lasts a while
  // longer, then the port is free again.
  int ConfigureHeld(std::mt19937& rng) {
    const int port = configuredPort_.load() == kPort ? kOtherPort : kPort;
    auto holder = platform::SerialLine::Create();
    {
      std::lock_guard<std::mutex> guard(lock_);
      // The library has it: a Configure moved it there meanwhile.
      if (holder->Open(port) != platform::LineResult::Ok) return kNotHeld;
      ++holdsActive_;
      ++holdsBegun_;
    }
    const int r = Configure(port);
    platform::Sleep(std::uniform_int_distribution<std::uint32_t>(0, kHoldMs)(rng));
    std::lock_guard<std::mutex> guard(lock_);
    holder->Close();
    --holdsActive_;
    return r;
  }

  // A classic update from a second thread of this caller, and, once some
  // classic update erases or writes (or that one has returned), a classic
  // start of any kind: it waits its turn. When the first has returned, the
  // caller opens the port again if it is not connected, as the first
  // update's end closes it.
  void ClassicDuringClassic(int thread, std::mt19937& rng) {
    std::mt19937 firstRng(static_cast<unsigned>(rng()));
    std::mt19937 secondRng(static_cast<unsigned>(rng()));
    const auto steps = [this] {
      std::size_t n = 0;
      for (const sim::SimMotor* m : motors_) n += m->Erases().size() + m->Writes().size();
      return n;
    };
    const std::size_t before = steps();
    std::future<void> first = std::async(std::launch::async, [&] { DoConnected(thread, Call::BlockingClassic, firstRng); });
    const auto firstOver = [&] { return first.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; };
    hosttest::WaitUntil([&] { return firstOver() || steps() > before; }, 60000);
    static constexpr Call kSeconds[] = {Call::BlockingClassic, Call::UpdateClassic, Call::PollClassic};
    const Call second = kSeconds[std::uniform_int_distribution<std::size_t>(0, 2)(rng)];
    std::future<void> waiting = std::async(std::launch::async, [&] { Do(thread, second, secondRng); });
    first.get();
    if (!lib_->GetConnected()) Do(thread, Call::OpenPort, rng);
    waiting.get();
  }

  // A Configure that returned 0 leaves the library on the port it was on:
  // from its return (and a second after the Configure that moved the
  // library there, for bytes still on their way) until a later Configure
  // returns 1, nothing reaches a motor on another port. Calls whose order
  // the library may have taken either way are left out.
  void CheckConfiguresLocked(const std::vector<std::vector<sim::ByteRecord>>& heard) {
    constexpr std::uint32_t kOnTheirWayMs = 1000;
    const auto overlap = [](const ConfigureRecord& a, const ConfigureRecord& b) {
      return a.begin < b.end && b.begin < a.end;
    };
    for (const ConfigureRecord& c : configures_) {
      if (c.result != 0) continue;
      const ConfigureRecord* moved = nullptr;  // the last one that returned 1 before c
      bool unclear = false;
      std::uint32_t until = UINT32_MAX;
      for (const ConfigureRecord& o : configures_) {
        if (o.result != 1 || &o == &c) continue;
        if (overlap(o, c)) unclear = true;
        if (o.end <= c.begin && (moved == nullptr || o.end > moved->end)) moved = &o;
        if (o.begin >= c.end) until = std::min(until, o.begin);
      }
      if (unclear) continue;
      // Two that moved the library to different ports, in an order not known.
      for (const ConfigureRecord& o : configures_) {
        if (moved != nullptr && o.result == 1 && &o != moved && o.port != moved->port && overlap(o, *moved)) {
          unclear = true;
        }
      }
      if (unclear) continue;
      const int on = moved != nullptr ? moved->port : kPort;
      const std::uint32_t from = moved != nullptr ? std::max(c.end, moved->end + kOnTheirWayMs) : c.end;
      for (std::size_t i = 0; i < heard.size(); ++i) {
        if (kMotorPorts[i] == on) continue;
        for (const sim::ByteRecord& b : heard[i]) {
          if (b.direction != sim::Direction::ToMotor || b.notBeforeMs < from || b.timeMs >= until) continue;
          Fail("Configure(" + std::to_string(c.port) + ") returned 0 at " + std::to_string(c.end) +
               " with the library on COM" + std::to_string(on) + ", yet the motor on COM" +
               std::to_string(kMotorPorts[i]) + " heard the library at " + std::to_string(b.timeMs));
          break;
        }
      }
    }
  }

  int Invoke(Call call, const std::shared_ptr<ClassicPackage>& classic, const std::shared_ptr<ModbusPackage>& modbus,
             std::mt19937& rng) {
    switch (call) {
      case Call::OpenPort: return lib_->OpenPort();
      case Call::ClosePort: return lib_->ClosePort();
      case Call::StartFmw: return lib_->StartFmw();
      case Call::BlockingClassic: return lib_->UpdateFirmwareBlocking(classic->path, -1, kClassicFileType);
      case Call::BlockingModbus: return lib_->UpdateFirmwareBlocking(modbus->path, -1, MOTOR_FIRMWARE);
      case Call::UpdateClassic: return lib_->UpdateFirmware(classic->path);
      case Call::UpdateModbus: return lib_->UpdateFirmwareExtended(modbus->path, MOTOR_FIRMWARE);
      case Call::ReadDefaults: {
        int a[12] = {};
        std::string s13, s14;
        return lib_->GetDefaultsString(&a[0], &a[1], &a[2], &a[3], &a[4], &a[5], &a[6], &a[7], &a[8], &a[9], &a[10],
                                       &a[11], &s13, &s14);
      }
      case Call::ReadFlash: {
        int start = 0, done = 0;
        int length = 512 * std::uniform_int_distribution<int>(1, 3)(rng);
        return lib_->GetFlashData(dir_.File("flash" + std::to_string(nextContent_.fetch_add(1)) + ".bin"), &start,
                                  &length, &done);
      }
      case Call::GetConnected: return lib_->GetConnected() ? 1 : 0;
      case Call::GetProgress: return lib_->GetUpdateProgress();
      case Call::Configure: {
        // Mostly to the port it is not on, now and then to the same one.
        const int on = configuredPort_.load();
        const int port = std::uniform_int_distribution<int>(0, 3)(rng) == 0 ? on : (on == kPort ? kOtherPort : kPort);
        return Configure(port);
      }
      case Call::ConfigureHeld: return ConfigureHeld(rng);
      default: return 0;
    }
  }

  void CheckStartLocked(const StartRecord& s, const Before& before, std::uint32_t end) {
    const std::string name = std::string(NameOf(s.call)) + " [start " + std::to_string(s.id) + "]";
    if (s.refused) {
      // The word holds one request: a refusal says that another caller's
      // start or job was there while this call ran.
      // (A classic start refused because a classic step holds the block
      // list says the same of a running update, whose caller may have
      // stopped waiting for it.)
      const bool othersGiven = startsGiven_ > before.startsGiven + 1 || jobsBegun_ > before.jobsBegun;
      if (s.result == kRefused && before.othersInForce == 0 && before.jobsActive == 0 && !othersGiven) {
        Fail(name + " was refused while no other request was in force: one left behind still waits");
      }
      return;
    }
    // The poll's end with the result 0 says the same as the blocking
    // call's 0: this update is done.
    const bool succeeded = (s.call == Call::StartFmw && s.result == 1) || (IsBlocking(s.call) && s.result == 0) ||
                           (IsPoll(s.call) && s.reported && s.result == 0);
    if (!succeeded) return;
    ++checked_[SuccessKindOf(s.call)];
    // Whole in one motor: the blocks of an update all went to the same one.
    const std::uint32_t by = s.reported ? *s.reported : end;
    const auto inOneMotor = [&](const std::function<bool(const sim::SimMotor&)>& has) {
      return std::any_of(motors_.begin(), motors_.end(), [&](const sim::SimMotor* m) { return has(*m); });
    };
    if (s.classic && !inOneMotor([&](const sim::SimMotor& m) { return s.classic->StoredBy(m.Writes(), by); })) {
      Fail(name + " reported done at " + std::to_string(by) + ", but its package was not in a motor by then");
    }
    if (s.modbus && !inOneMotor([&](const sim::SimMotor& m) {
          return !FilesOf(m.ModbusFiles(), s.modbus->rm4, true, by).empty();
        })) {
      Fail(name + " reported done at " + std::to_string(by) + ", but no motor had flashed its file by then");
    }
    if (s.call == Call::StartFmw) {
      std::size_t heard = 0;
      for (const auto& f : AllOf(motors_, &sim::SimMotor::Frames)) {
        heard += f.first == kStartApp && f.timeMs >= before.at && f.timeMs <= end ? 1 : 0;
      }
      if (heard == 0) Fail(name + " returned 1, but no motor heard a start of the application");
    }
  }

  // The port of a ClosePort that said 1 is closed when it returns, unless
  // someone else may have opened it again meanwhile: another caller's
  // OpenPort or start, or a start still in force.
  void CheckClosedLocked(const Before& before) {
    if (before.openersActive > 0 || openersActive_ > 0 || openersBegun_ != before.openersBegun) return;
    // Another program's hold would read as the library's.
    if (before.holdsActive > 0 || holdsActive_ > 0 || holdsBegun_ != before.holdsBegun) return;
    if (before.othersInForce > 0 || InForceLocked() > 0) return;
    for (const int port : {kPort, kOtherPort}) {
      auto line = platform::SerialLine::Create();
      if (line->Open(port) != platform::LineResult::Ok) {
        Fail("ClosePort returned 1, but COM" + std::to_string(port) + " was still open");
      }
      line->Close();
    }
  }

  const Config cfg_;
  Library& lib_;
  const Motors motors_;
  const Scratch& dir_;
  std::atomic<int> nextContent_{0};
  // The port of the last Configure that returned 1.
  std::atomic<int> configuredPort_{kPort};
  std::atomic<std::uint32_t> begin_{0};

  mutable std::mutex lock_;
  std::vector<StartRecord> starts_;
  std::vector<CallRecord> calls_;
  int jobsActive_ = 0;
  int openersActive_ = 0;
  std::uint64_t startsGiven_ = 0;
  std::uint64_t jobsBegun_ = 0;
  std::uint64_t openersBegun_ = 0;
  int holdsActive_ = 0;
  std::uint64_t holdsBegun_ = 0;
  std::vector<ConfigureRecord> configures_;
  std::map<std::string, std::size_t> checked_;

  mutable std::mutex failLock_;
  std::vector<std::string> failures_;
};

// One sequence from its seed, with every check; failures name the seed and
// the calls.
void RunSequence(unsigned seed, Summary& summary) {
  const Config cfg = ConfigOf(seed);
  std::printf("handover sequence %s\n", cfg.Describe().c_str());
  std::fflush(stdout);
  Scratch dir;
  ASSERT_TRUE(dir.Ok());
  sim::Scenario sc = cfg.modbusMotor ? G3Motor() : BooterWithFirmware(0x1E);
  // Each area well inside the ten seconds its end may take.
  if (cfg.slowErase) sc.eraseMs = 4000 + seed % 2001;
  hosttest::MotorOn<kPort> motor(sc);
  hosttest::MotorOn<kOtherPort> other(sc);
  ASSERT_TRUE(motor.Ok());
  ASSERT_TRUE(other.Ok());
  const Motors motors = {&*motor, &*other};
  if (cfg.silence == Silence::Always) {
    for (sim::SimMotor* m : motors) m->SetFault(sim::Fault::Silent);
  }
  auto lib = std::make_unique<Library>();
  ASSERT_TRUE(lib->Bound());
  ASSERT_EQ((*lib)->Configure(kPort), 1);

  const bool log = std::getenv("FW_HANDOVER_LOG") != nullptr;
  const auto phase = [log, begin = std::chrono::steady_clock::now()](const char* what) {
    if (!log) return;
    const auto s = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::printf("%.1f s: %s\n", s, what);
  };
  Sequence sequence(cfg, *lib, motors, dir);
  sequence.Run();
  phase("calls made");
  sequence.Quiesce();
  phase("quiesced");
  sequence.CheckRecords();

  // Unloading ends the worker: it returns within the worker's own bounds,
  // and nothing reaches a motor afterwards.
  const std::uint32_t unloadStart = platform::GetTickCount();
  lib->Unload();
  const std::uint32_t unloadMs = platform::GetTickCount() - unloadStart;
  phase("unloaded");
  for (const sim::SimMotor* m : motors) Drain(*m, 5000);
  std::size_t heard = 0;
  for (const sim::SimMotor* m : motors) heard += m->BytesHeard();
  platform::Sleep(1000);
  phase("checked");

  std::vector<std::string> failures = sequence.Failures();
  if (unloadMs > 20000 + 20000 + 10000) failures.push_back("unloading took " + std::to_string(unloadMs) + " ms");
  std::size_t heardLater = 0;
  for (const sim::SimMotor* m : motors) heardLater += m->BytesHeard();
  if (heardLater != heard) failures.push_back("a motor still heard the library after it was unloaded");
  sequence.AddTo(summary);
  if (log) std::printf("calls:\n%s", sequence.Log().c_str());
  if (!failures.empty()) {
    std::ostringstream o;
    o << "handover sequence " << cfg.Describe() << " failed:\n";
    for (const std::string& f : failures) o << "- " << f << "\n";
    o << "calls (thread, clock ms, export, result):\n" << sequence.Log();
    ADD_FAILURE() << o.str();
  }
}

void Print(const Summary& s) {
  std::printf("%zu sequences, %zu calls\n", s.sequences, s.calls);
  for (const auto& [call, results] : s.results) {
    std::printf("  %s:", call.c_str());
    for (const auto& [result, n] : results) {
      if (result == kPollGaveUp) {
        std::printf(" gave up x%zu", n);
      } else if (result == kNotHeld) {
        std::printf(" not held x%zu", n);
      } else {
        std::printf(" %d x%zu", result, n);
      }
    }
    std::printf("\n");
  }
  std::printf("reports of success checked against the motor:");
  for (const char* kind : kSuccessKinds) {
    const auto it = s.checked.find(kind);
    std::printf(" %s x%zu;", kind, it == s.checked.end() ? std::size_t{0} : it->second);
  }
  std::printf("\nstarts asked during a ClosePort that returned 1, checked against the motors: %zu\n", s.duringClose);
  std::fflush(stdout);
}

class HandOverSequence : public testing::TestWithParam<unsigned> {};

TEST_P(HandOverSequence, HoldsWhatAHostReliesOn) {
  ClockScale clock(kClockScale);
  Summary summary;
  RunSequence(GetParam(), summary);
  Print(summary);
}

// Calm sequences on each motor, with and without slow erase areas, and busy
// ones of each motor and silence, with two to four threads; under a
// sanitizer, whose clock runs slower, two calm sequences of each motor and
// busy ones of each motor, answering and silent now and then.
std::vector<unsigned> CiSeeds() {
  if (fwtest::kSlowdown > 1.0) return {0, 1, 2, 3, 4, 6, 9, 11};
  std::vector<unsigned> seeds;
  for (unsigned seed = 0; seed < 24; ++seed) seeds.push_back(seed);
  return seeds;
}
INSTANTIATE_TEST_SUITE_P(LibraryHandOverRandom, HandOverSequence, testing::ValuesIn(CiSeeds()));

// Random seeds for FW_SOAK_SECONDS (default 600), or the one seed of
// FW_HANDOVER_SEED.
TEST(LibraryHandOverRandom, DISABLED_Soak) {
  ClockScale clock(kClockScale);
  Summary summary;
  if (const char* one = std::getenv("FW_HANDOVER_SEED")) {
    RunSequence(static_cast<unsigned>(std::strtoul(one, nullptr, 10)), summary);
    Print(summary);
    return;
  }
  const char* seconds = std::getenv("FW_SOAK_SECONDS");
  const auto limit = std::chrono::seconds(seconds ? std::strtol(seconds, nullptr, 10) : 600);
  const auto start = std::chrono::steady_clock::now();
  std::random_device rd;
  while (std::chrono::steady_clock::now() - start < limit && !testing::Test::HasFailure()) {
    RunSequence(rd(), summary);
  }
  Print(summary);
}

}  // namespace
