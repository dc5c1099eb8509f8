/*
 * Builds a manual-reset event on a mutex and condition variable, and a worker thread. Start
 * launches Run, which calls Execute, catches anything it throws, then sets finished_ and signals
 * finishedEvent_. The timed WaitFor waits on that event before joining, while the untimed WaitFor
 * and StopThread join under joinLock_.
 */
#include "platform/Thread.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "platform/Clock.h"

namespace platform {

void TEvent::SetEvent() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    signalled_ = true;
  }
  // Notifying after the lock is released lets woken waiters take it at once.
  cond_.notify_all();
}

void TEvent::ResetEvent() {
  std::lock_guard<std::mutex> guard(lock_);
  signalled_ = false;
}

bool TEvent::IsSet() const {
  std::lock_guard<std::mutex> guard(lock_);
  return signalled_;
}

TEvent::WaitResult TEvent::WaitFor(std::uint32_t ms) {
  std::unique_lock<std::mutex> guard(lock_);
  // The predicate ignores spurious wakeups and returns at once when the event is already set.
  bool ok = cond_.wait_for(guard, std::chrono::milliseconds(ToRealMs(ms)), [this] { return signalled_; });
  return ok ? wrSignaled : wrTimeout;
}

TThread::~TThread() { StopThread(); }

void TThread::Start() {
  bool expected = false;
  // The compare-exchange lets only one of two racing Start calls proceed.
  if (!started_.compare_exchange_strong(expected, true)) throw std::runtime_error("thread already started");
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::exception&) {
    // Cleared so that a later Start can try again.
    started_.store(false);
    throw std::runtime_error("thread cannot be created");
  }
}

void TThread::Run() {
  // Nothing may leave a thread: an escaping exception would end the process.
  try {
    Execute();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "thread ended by exception: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "thread ended by an unknown exception\n");
  }
  // Reached even when Execute threw, so waiters never hang.
  finished_.store(true);
  finishedEvent_.SetEvent();
}

int TThread::WaitFor() {
  // Only one caller joins, and after that joinable is false, so later calls return at once.
  std::lock_guard<std::mutex> guard(joinLock_);
  if (thread_.joinable()) thread_.join();
  return ReturnValue.load();
}

bool TThread::WaitFor(std::uint32_t ms) {
  if (!started_.load()) return true;
  if (finishedEvent_.WaitFor(ms) != TEvent::wrSignaled) return false;
  WaitFor();
  return true;
}

void TThread::StopThread() {
  Terminate();
  WaitFor();
}

}  // namespace platform
