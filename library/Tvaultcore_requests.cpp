// The callers' requests to the worker and what became of each: a start, a
// job's park, a close. Each has an outcome of its own, set once under the
// command lock, so that an export never has to infer its result from words
// that other callers and the worker also move.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "library/Tvaultcore.h"
#include "modbus/Errorcodes.h"
#include "platform/Clock.h"

namespace {

std::atomic<std::uint64_t> requestSerials{0};

// The serial of the update start that the calling thread asked last (0:
// none). A host's thread that starts an update follows its progress,
// whatever another thread's start does meanwhile.
thread_local std::uint64_t threadUpdateStart = 0;

}  // namespace

TVaultCore::TRequest::TRequest(int c) : command(c), serial(requestSerials.fetch_add(1) + 1) {}

// ---------------------------------------------------------------------------
// Callers.

TVaultCore::TOutcomeView TVaultCore::OutcomeOf(const TRequestPtr& request) const {
  std::lock_guard<std::mutex> guard(commandLock_);
  return {request->outcome, request->code};
}

TVaultCore::TOutcomeView TVaultCore::WaitEnded(const TRequestPtr& request, std::uint32_t limitMs) const {
  const std::uint32_t start = platform::GetTickCount();
  for (;;) {
    const TOutcomeView view = OutcomeOf(request);
    if (view.Ended() || platform::GetTickCount() - start >= limitMs) return view;
    platform::Sleep(1);
  }
}

TVaultCore::TRequestPtr TVaultCore::Submit(int command) {
  std::lock_guard<std::mutex> guard(commandLock_);
  if (IsStartCommand(command) && CloseCalledLocked()) {
    TRequestPtr dropped;
    DropStartLocked(command, &dropped);
    return dropped;
  }
  // The word holds one request: a second would replace the first, whose
  // caller would then wait for a start that never comes.
  if (waiting_) return nullptr;
  return SubmitLocked(command);
}

TVaultCore::TRequestPtr TVaultCore::RequestClose() {
  std::lock_guard<std::mutex> guard(commandLock_);
  auto request = std::make_shared<TRequest>(CMD_CLOSE);
  closes_.push_back(request);
  ++closeCalls_;
  CloseRequest.store(true);
  return request;
}

void TVaultCore::CloseAnswered() {
  std::lock_guard<std::mutex> guard(commandLock_);
  if (closeCalls_ > 0) --closeCalls_;
}

bool TVaultCore::Withdraw(const TRequestPtr& request) {
  std::lock_guard<std::mutex> guard(commandLock_);
  if (request->outcome != TOutcome::Waiting) return false;
  if (waiting_ == request) ClearWaitingLocked();
  const auto close = std::find(closes_.begin(), closes_.end(), request);
  if (close != closes_.end()) {
    closes_.erase(close);
    CloseRequest.store(!closes_.empty());
  }
  AbortLocked(request);
  return true;
}

bool TVaultCore::Cancel(const TRequestPtr& request) {
  std::lock_guard<std::mutex> guard(commandLock_);
  if (request->outcome != TOutcome::Taken) return false;
  // A download whose device may be flashing is not cut: the device decides,
  // and the download ends within the limits of its flash wait.
  if (request->command == CMD_MODBUS_UPDATE && !Manager.RequestStop()) return false;
  request->cancel = true;
  return true;
}

// ---------------------------------------------------------------------------
// Under the lock.

TVaultCore::TRequestPtr TVaultCore::SubmitLocked(int command) {
  auto request = std::make_shared<TRequest>(command);
  if (IsUpdateCommand(command)) NoteUpdateStartLocked(request);
  waiting_ = request;
  Command.store(command);
  return request;
}

bool TVaultCore::CloseCalledLocked() const { return closeCalls_ > 0; }

int TVaultCore::DropStartLocked(int command, TRequestPtr* request) {
  // Never in the command word: no later pass, connection or OpenPort can
  // run it. It ends as a start that the close took along, asked a moment
  // earlier, would: an update with 47, the start of the application
  // without a code.
  auto dropped = std::make_shared<TRequest>(command);
  if (IsUpdateCommand(command)) NoteUpdateStartLocked(dropped);
  AbortLocked(dropped);
  if (request != nullptr) *request = std::move(dropped);
  return 1;
}

void TVaultCore::SettleLocked(const TRequestPtr& request, TOutcome outcome, int code) {
  if (request->outcome == TOutcome::Done || request->outcome == TOutcome::Failed) return;
  request->outcome = outcome;
  request->code = code;
}

void TVaultCore::AbortLocked(const TRequestPtr& request) {
  if (request->outcome == TOutcome::Done || request->outcome == TOutcome::Failed) return;
  // Without a code of its own, an update that never ran, or not to its end,
  // would read as a finished update in the result export, whose caller may
  // have nothing else to go by. A start of the application that never ran
  // has a caller who learns it from StartFmw itself, and changed nothing on
  // the motor: its code would only turn another caller's result.
  const bool neverRanStartOfApplication = request->command == CMD_START_FIRMWARE && !request->begun;
  if (IsStartCommand(request->command) && !neverRanStartOfApplication) {
    UpdateResults.push_back(RES_ABORTED, request->serial);
  }
  SettleLocked(request, TOutcome::Failed, RES_ABORTED);
}

void TVaultCore::ClearWaitingLocked() {
  waiting_.reset();
  waitingPackage_.reset();
  Command.store(CMD_NONE);
}

void TVaultCore::NoteUpdateStartLocked(const TRequestPtr& request) {
  recentUpdates_.push_back(request);
  if (recentUpdates_.size() > RECENT_UPDATES) recentUpdates_.erase(recentUpdates_.begin());
  threadUpdateStart = request->serial;
}

TVaultCore::TRequestPtr TVaultCore::FollowedUpdateLocked() const {
  if (threadUpdateStart != 0) {
    for (auto it = recentUpdates_.rbegin(); it != recentUpdates_.rend(); ++it) {
      if ((*it)->serial == threadUpdateStart) return *it;
    }
  }
  if (running_ && IsUpdateCommand(running_->command)) return running_;
  return recentUpdates_.empty() ? nullptr : recentUpdates_.back();
}

void TVaultCore::EndRunningLocked(int s) {
  if (!running_) return;
  const TRequestPtr request = std::move(running_);
  running_.reset();
  if (request->cancel) {
    AbortLocked(request);
    return;
  }
  // The codes of this run only: an earlier update's failure says nothing
  // about this one.
  const std::vector<int> codes = UpdateResults.CodesSince(request->codesFrom, request->serial);
  if (s == ST_FINISHED) {
    SettleLocked(request, TOutcome::Done, codes.empty() ? 0 : codes.back());
  } else {
    SettleLocked(request, TOutcome::Failed, codes.empty() ? static_cast<int>(RES_UNKNOWN) : codes.back());
  }
}

void TVaultCore::TakeClosesLocked(int s) {
  if (closes_.empty()) return;
  for (const TRequestPtr& request : closes_) {
    request->outcome = TOutcome::Taken;
    closing_.push_back(request);
  }
  closes_.clear();
  CloseRequest.store(false);
  // What waits goes with the close: a start must not run on the next
  // OpenPort, long after its caller closed the port, and a job would wait
  // for a park that no longer comes.
  if (waiting_) {
    AbortLocked(waiting_);
    ClearWaitingLocked();
  }
  // The close stops an update or the start of the application half way.
  if (running_ && UpdateState(s)) {
    AbortLocked(running_);
    running_.reset();
  }
}

void TVaultCore::EndClosesLocked(bool closed) {
  for (const TRequestPtr& request : closing_) SettleLocked(request, closed ? TOutcome::Done : TOutcome::Failed, 0);
  closing_.clear();
}

// ---------------------------------------------------------------------------
// The worker.

bool TVaultCore::CloseAskedBeforeLocked(const TRequestPtr& request) const {
  return std::any_of(closes_.begin(), closes_.end(),
                     [&](const TRequestPtr& close) { return close->serial < request->serial; });
}

bool TVaultCore::TakeCommandInto(int command, int from, int next) {
  std::lock_guard<std::mutex> guard(commandLock_);
  return TakeCommandLocked(command, from, next);
}

bool TVaultCore::TakeCommandLocked(int command, int from, int next) {
  if (!waiting_ || waiting_->command != command) return false;
  // Requests are served in the order asked: a close asked before this one
  // goes first, at the end of the pass, and takes it along.
  if (CloseAskedBeforeLocked(waiting_)) return false;
  // The state moved under the worker: the request waits for its turn.
  if (!State.compare_exchange_strong(from, next)) return false;
  waiting_->outcome = TOutcome::Taken;
  if (IsStartCommand(command)) {
    running_ = waiting_;
    running_->codesFrom = UpdateResults.size();
  }
  ClearWaitingLocked();
  return true;
}

bool TVaultCore::MoveState(int from, int to) {
  if (to != ST_FINISHED && to != ST_FAILED) return State.compare_exchange_strong(from, to);
  // The end of a road and the end of its start are one step: nobody sees
  // the worker at rest with its start still under way.
  std::lock_guard<std::mutex> guard(commandLock_);
  if (!State.compare_exchange_strong(from, to)) return false;
  EndRunningLocked(to);
  return true;
}

void TVaultCore::EndOfPass() {
  // A cut lets go of the bootloader. One whose link the classic update
  // moved is set back to the greeting rate, with the port held from before
  // the cut is told: a caller who learns of it and opens the port comes
  // after that.
  std::unique_lock<std::mutex> port(PortLock, std::defer_lock);
  if (updateRateSet_) port.lock();
  if (CutAndTakeCloses()) ReturnToGreetingRate();
}

bool TVaultCore::CutAndTakeCloses() {
  std::lock_guard<std::mutex> guard(commandLock_);
  int s = State.load();
  bool cut = false;
  // The firmware's answer is awaited within its own pass, and that road
  // ends by itself within seconds.
  const bool cuttable = UpdateState(s) && s != ST_WAIT_FW_ANSWER;
  if (cuttable && running_ && running_->cancel) {
    if (State.compare_exchange_strong(s, ST_FAILED)) {
      AbortLocked(running_);
      running_.reset();
      cut = true;
    }
    s = State.load();
  }
  if (closes_.empty()) return cut;
  // A parked worker's port belongs to the job until the job hands it back;
  // closing it then would cut the job, and would still come after a
  // ClosePort that gave up and took its request back. The road that awaits
  // the firmware's answer closes the port itself, and so does a close under way.
  if (JobState(s) || s == ST_WAIT_FW_ANSWER || s == ST_CLOSE_PORT) return cut;
  if (State.compare_exchange_strong(s, ST_CLOSE_PORT)) TakeClosesLocked(s);
  return cut;
}

void TVaultCore::EndAllRequests() {
  std::lock_guard<std::mutex> guard(commandLock_);
  if (waiting_) {
    AbortLocked(waiting_);
    ClearWaitingLocked();
  }
  if (running_) {
    AbortLocked(running_);
    running_.reset();
  }
  for (const TRequestPtr& request : closes_) SettleLocked(request, TOutcome::Failed, 0);
  closes_.clear();
  CloseRequest.store(false);
  EndClosesLocked(false);
}

bool TVaultCore::RunningCancelled() const {
  std::lock_guard<std::mutex> guard(commandLock_);
  return running_ && running_->cancel;
}

int TVaultCore::UpdateProgress() {
  int s = ST_WAIT_COMMAND;
  {
    std::lock_guard<std::mutex> guard(commandLock_);
    s = State.load();
    if (const TRequestPtr followed = FollowedUpdateLocked()) {
      switch (followed->outcome) {
        case TOutcome::Waiting:
          // Whatever runs or rests meanwhile is not this update: its caller's
          // poll must neither read another update's progress nor the end of
          // what came before.
          return followed->command == CMD_CLASSIC_UPDATE ? 0 : PROGRESS_AT_REST;
        case TOutcome::Taken:
          // Its own states (the worker installs a classic package with its
          // take, under this lock, so the counters below are its own).
          break;
        default:
          // Done, failed, or dropped before it ran: that stays in view until
          // the next start, also once the worker has moved on, so that a
          // caller who follows the progress, however seldom, reads the end.
          return PROGRESS_ENDED;
      }
    }
  }
  switch (s) {
    case ST_MODBUS_PREPARE:
    case ST_MODBUS_UPDATE: {
      const int percent = static_cast<int>(Manager.LastProgress.load());
      ModbusProgress.store(percent);
      return percent * 10;
    }
    case ST_FINISHED:
    case ST_FAILED:
      return PROGRESS_ENDED;
    case ST_START_APP:
      return FpgaProgress.load() * 10;
    default: {
      const std::uint32_t data =
          static_cast<std::uint32_t>(BooterVersion.load() < 50 ? DataBlockCount.load() : Rm4BlockCount.load());
      if (data == 0) return PROGRESS_AT_REST;
      const std::uint32_t written =
          static_cast<std::uint32_t>(DataBlocksWritten.load()) + static_cast<std::uint32_t>(EppBlocksWritten.load());
      const std::uint32_t total = static_cast<std::uint32_t>(EppBlockCount.load()) + data;
      return static_cast<int>(written * 1000u / total);
    }
  }
}

TVaultCore::TRequestPtr TVaultCore::WaitingJob() const {
  std::lock_guard<std::mutex> guard(commandLock_);
  return waiting_ && !IsStartCommand(waiting_->command) ? waiting_ : nullptr;
}

void TVaultCore::DropStaleJob(const TRequestPtr& job) {
  if (!job) return;
  std::lock_guard<std::mutex> guard(commandLock_);
  if (waiting_ != job) return;
  AbortLocked(job);
  ClearWaitingLocked();
}

namespace {

// The states of the road from the open port to the connection, and the
// search for a running firmware on that road: all of it belongs to the
// motor on the port, and begins again on another.
bool OpenRoadState(int s) {
  switch (s) {
    case ST_OPEN_PORT:
    case ST_SEND_CATCH:
    case ST_BOOTER_HELLO:
    case ST_BOOTER_READY:
    case ST_CHECK_SEARCH:
    case ST_READ_FW_STATUS:
    case ST_FW_TO_BOOT_1:
    case ST_FW_TO_BOOT_2:
    case ST_BOOT_RESTART_WAIT:
    case ST_REOPEN_SLOW:
    case ST_FW_NO_BOOT:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool TVaultCore::RetargetRefused() const {
  std::lock_guard<std::mutex> guard(commandLock_);
  const int s = State.load();
  return waiting_ || running_ || JobRunning() || UpdateState(s) || JobState(s);
}

void TVaultCore::LeaveMotor() {
  std::lock_guard<std::mutex> guard(commandLock_);
  // The connection, the booter's version and a firmware's status belong to
  // the motor on the old port: the worker learns them again on the new one.
  // A Modbus start the worker took meanwhile, without the port, runs
  // wholly on the new one.
  Connected.store(false);
  int s = State.load();
  if (Port->IsOpen() && OpenRoadState(s)) State.compare_exchange_strong(s, ST_OPEN_PORT);
}

bool TVaultCore::ConnectedOrStartWaitingLocked() const {
  return Connected.load() || (waiting_ && IsStartCommand(waiting_->command));
}
