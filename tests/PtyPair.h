#pragma once
// A pseudo-terminal pair for serial tests: the code under test opens the
// slave by path (through COM<n>), the test speaks on the master descriptor.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

class PtyPair {
 public:
  PtyPair() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0) return;
    char name[256] = {};
    if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0 || ::ptsname_r(master_, name, sizeof(name)) != 0) {
      CloseMaster();
      return;
    }
    slave_ = name;
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  ~PtyPair() { CloseMaster(); }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  bool Ok() const { return master_ >= 0 && !slave_.empty(); }
  int Master() const { return master_; }
  const std::string& SlavePath() const { return slave_; }

  // Hangs up the line as a vanished device would.
  void CloseMaster() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

  // Termios of the slave side (on Linux the master's termios calls reach the slave).
  bool GetSlaveTermios(termios& t) const { return ::tcgetattr(master_, &t) == 0; }
  bool SetSlaveTermios(const termios& t) const { return ::tcsetattr(master_, TCSANOW, &t) == 0; }

  // Writes all bytes, waiting up to timeoutMs (real) for room.
  bool Write(const std::vector<std::uint8_t>& data, int timeoutMs = 2000) const {
    std::size_t done = 0;
    auto start = std::chrono::steady_clock::now();
    while (done < data.size()) {
      ssize_t r = ::write(master_, data.data() + done, data.size() - done);
      if (r > 0) {
        done += static_cast<std::size_t>(r);
        continue;
      }
      if (r < 0 && errno != EAGAIN && errno != EINTR) return false;
      if (ElapsedMs(start) >= timeoutMs) return false;
      pollfd p{master_, POLLOUT, 0};
      ::poll(&p, 1, 10);
    }
    return true;
  }
  bool Write(const std::string& text) const { return Write(std::vector<std::uint8_t>(text.begin(), text.end())); }

  // Reads until n bytes are in or timeoutMs (real) has passed.
  std::vector<std::uint8_t> Read(std::size_t n, int timeoutMs = 3000) const {
    std::vector<std::uint8_t> out;
    auto start = std::chrono::steady_clock::now();
    std::uint8_t buffer[4096];
    while (out.size() < n) {
      int left = timeoutMs - static_cast<int>(ElapsedMs(start));
      if (left <= 0) break;
      pollfd p{master_, POLLIN, 0};
      int pr = ::poll(&p, 1, left < 20 ? left : 20);
      if (pr <= 0) continue;
      std::size_t want = n - out.size();
      ssize_t r = ::read(master_, buffer, want < sizeof(buffer) ? want : sizeof(buffer));
      if (r > 0) {
        out.insert(out.end(), buffer, buffer + r);
      } else if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
        continue;
      } else {
        // EIO while no slave is open: nothing more can come.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return out;
  }

  // Everything that arrives until the line has been quiet for quietMs (real).
  std::vector<std::uint8_t> ReadUntilQuiet(int quietMs = 50) const {
    std::vector<std::uint8_t> out;
    std::uint8_t buffer[4096];
    for (;;) {
      pollfd p{master_, POLLIN, 0};
      int pr = ::poll(&p, 1, quietMs);
      if (pr <= 0 || !(p.revents & POLLIN)) break;
      ssize_t r = ::read(master_, buffer, sizeof(buffer));
      if (r <= 0) break;
      out.insert(out.end(), buffer, buffer + r);
    }
    return out;
  }

 private:
  static long ElapsedMs(std::chrono::steady_clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  }

  int master_ = -1;
  std::string slave_;
};

// A peer that keeps talking: writes chunks to the master until stopped.
class Babbler {
 public:
  explicit Babbler(int masterFd) : fd_(masterFd) {
    thread_ = std::thread([this] {
      std::uint8_t chunk[64];
      for (std::size_t i = 0; i < sizeof(chunk); ++i) chunk[i] = static_cast<std::uint8_t>(0x40 + i);
      while (!stop_.load()) {
        ssize_t r = ::write(fd_, chunk, sizeof(chunk));
        if (r > 0) written_.fetch_add(static_cast<std::size_t>(r));
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    });
  }
  ~Babbler() { Stop(); }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  std::size_t Written() const { return written_.load(); }

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> written_{0};
  std::thread thread_;
};
