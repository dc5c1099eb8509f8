#pragma once
// Stand-ins for the run-time library's thread and event classes.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace platform {

// Manual-reset event, created not signalled.
class TEvent {
 public:
  enum WaitResult { wrSignaled, wrTimeout };
  TEvent() = default;
  TEvent(const TEvent&) = delete;
  TEvent& operator=(const TEvent&) = delete;
  void SetEvent();
  void ResetEvent();
  bool IsSet() const;
  // Waits at most ms clock milliseconds.
  WaitResult WaitFor(std::uint32_t ms);

 private:
  mutable std::mutex lock_;
  std::condition_variable cond_;
  bool signalled_ = false;
};

// A worker thread whose body is Execute. The thread never starts inside the
// constructor: whoever creates the object calls Start once it is complete, so
// Execute never runs on a half-built object. A derived class must call
// StopThread in its own destructor, before its members go away.
class TThread {
 public:
  TThread() = default;
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;
  virtual ~TThread();

  // Starts Execute on a new thread; throws std::runtime_error when the thread
  // cannot be created or was started before.
  void Start();
  void Terminate() { terminated_.store(true); }
  bool Terminated() const { return terminated_.load(); }
  bool Started() const { return started_.load(); }
  bool Finished() const { return finished_.load(); }
  // Waits until Execute has returned (at once when the thread never started)
  // and gives its return value.
  int WaitFor();
  // Waits at most ms clock milliseconds; true when the thread has ended.
  bool WaitFor(std::uint32_t ms);

 protected:
  virtual void Execute() = 0;
  // Terminate, then wait for the thread; for derived destructors.
  void StopThread();
  std::atomic<int> ReturnValue{0};

 private:
  void Run();
  std::thread thread_;
  std::mutex joinLock_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> finished_{false};
  TEvent finishedEvent_;
};

}  // namespace platform
