/*
 * Gives the simulated motor and a test peer the two ends of a serial line built on a
 * pseudo-terminal. PtyPort opens the master, keeps its own descriptor on the slave, and sets that
 * slave to raw 8-bit at a starting rate; the motor then moves bytes through the master without
 * ever blocking. RawLine opens a given path the way the program or a test would, sets raw mode and
 * its own rate, then reads and writes with bounded waits. Both share the termios2 helpers, so any
 * numeric rate works. Once closed, every call returns -1, false or 0.
 */
#include "sim/Ptyport.h"

// termios2 gives the line rate as a number, custom rates included; it cannot
// share a translation unit with <termios.h>.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Clock.h"

namespace sim {
namespace {

// Turns off input translation, software and hardware flow control, output processing, echo,
// canonical mode and signals, and sets 8 data bits with no parity and one stop bit.
void SetRaw(struct termios2& t) {
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  t.c_cflag |= static_cast<tcflag_t>(CS8 | CLOCAL | CREAD);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
}

// BOTHER in the output field and in the input field (shifted by IBSHIFT) makes the driver take
// c_ospeed and c_ispeed as plain numbers, so a rate such as 250000 needs no Bxxx constant.
void SetRate(struct termios2& t, int baud) {
  t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  t.c_cflag |= static_cast<tcflag_t>(BOTHER | (BOTHER << IBSHIFT));
  t.c_ospeed = static_cast<speed_t>(baud);
  t.c_ispeed = static_cast<speed_t>(baud);
}

int RateOf(int fd) {
  struct termios2 t {};
  // A closed descriptor or a failed query both give 0, the "unknown" value.
  if (fd < 0 || ioctl(fd, TCGETS2, &t) != 0) return 0;
  return static_cast<int>(t.c_ospeed);
}

}  // namespace

PtyPort::~PtyPort() { Close(); }

bool PtyPort::Create(int initialBaud) {
  // Closing first means a second Create does not leak the earlier pair.
  Close();
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master_ < 0) return false;
  char name[256] = {};
  if (grantpt(master_) != 0 || unlockpt(master_) != 0 || ptsname_r(master_, name, sizeof name) != 0) {
    Close();
    return false;
  }
  slavePath_ = name;
  // Holding the slave open stops master reads from failing with EIO while the program has its port
  // closed.
  slaveKeep_ = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (slaveKeep_ < 0) {
    Close();
    return false;
  }
  // Raw from the start: a cooked slave would echo the motor's bytes back to it
  // before the program has opened its port.
  struct termios2 t {};
  if (ioctl(slaveKeep_, TCGETS2, &t) != 0) {
    Close();
    return false;
  }
  SetRaw(t);
  // A rate of zero or below falls back to 9600.
  SetRate(t, initialBaud > 0 ? initialBaud : 9600);
  if (ioctl(slaveKeep_, TCSETS2, &t) != 0) {
    Close();
    return false;
  }
  return true;
}

void PtyPort::Close() {
  if (slaveKeep_ >= 0) close(slaveKeep_);
  if (master_ >= 0) close(master_);
  slaveKeep_ = -1;
  master_ = -1;
  slavePath_.clear();
}

// The master is queried, but the pair shares one termios, so this is the rate the program set on
// the slave.
int PtyPort::LineRate() const { return RateOf(master_); }

int PtyPort::ReadSome(std::uint8_t* buffer, std::size_t n) {
  if (master_ < 0) return -1;
  if (n == 0) return 0;
  for (;;) {
    ssize_t r = read(master_, buffer, n);
    if (r >= 0) return static_cast<int>(r);
    if (errno == EINTR) continue;
    // EIO would mean no slave is open; ours always is, so treat it as "nothing yet".
    if (errno == EAGAIN || errno == EIO) return 0;
    return -1;
  }
}

int PtyPort::WriteSome(const std::uint8_t* data, std::size_t n) {
  if (master_ < 0) return -1;
  if (n == 0) return 0;
  for (;;) {
    ssize_t r = write(master_, data, n);
    if (r >= 0) return static_cast<int>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return 0;
    return -1;
  }
}

bool PtyPort::WaitReadable(int realMs) {
  if (master_ < 0) return false;
  pollfd p{master_, POLLIN, 0};
  // A negative wait becomes 0, so poll only checks and returns at once.
  int r = poll(&p, 1, realMs < 0 ? 0 : realMs);
  return r > 0 && (p.revents & POLLIN) != 0;
}

int PtyPort::PendingInput() const {
  int n = 0;
  if (master_ < 0 || ioctl(master_, FIONREAD, &n) != 0) return 0;
  return n;
}

RawLine::~RawLine() { Close(); }

bool RawLine::Open(const std::string& path, int baud) {
  Close();
  fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) return false;
  struct termios2 t {};
  if (ioctl(fd_, TCGETS2, &t) != 0) {
    Close();
    return false;
  }
  SetRaw(t);
  SetRate(t, baud);
  if (ioctl(fd_, TCSETS2, &t) != 0) {
    Close();
    return false;
  }
  // Drops anything queued before this open, so reads see only later bytes.
  Flush();
  return true;
}

void RawLine::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool RawLine::SetBaud(int baud) {
  struct termios2 t {};
  if (fd_ < 0 || ioctl(fd_, TCGETS2, &t) != 0) return false;
  SetRate(t, baud);
  return ioctl(fd_, TCSETS2, &t) == 0;
}

int RawLine::Baud() const { return RateOf(fd_); }

bool RawLine::Write(const std::uint8_t* data, std::size_t n) {
  if (fd_ < 0) return false;
  std::size_t done = 0;
  const std::uint32_t start = platform::GetTickCount();
  while (done < n) {
    ssize_t r = write(fd_, data + done, n - done);
    if (r > 0) {
      done += static_cast<std::size_t>(r);
      continue;
    }
    // A return of 0, EAGAIN or EINTR leads to a wait and a retry. Any other error fails at once,
    // possibly after part of the data went out.
    if (r < 0 && errno != EAGAIN && errno != EINTR) return false;
    // Unsigned subtraction keeps the elapsed time right across a tick wrap. The write gives up
    // after 5000 clock milliseconds.
    if (platform::GetTickCount() - start >= 5000) return false;
    pollfd p{fd_, POLLOUT, 0};
    // Waits up to 1 ms for room. The result is ignored because the loop simply tries the write
    // again.
    poll(&p, 1, 1);
  }
  return true;
}

std::size_t RawLine::Read(std::uint8_t* buffer, std::size_t n, std::uint32_t timeoutMs) {
  std::size_t got = 0;
  if (fd_ < 0) return 0;
  const std::uint32_t start = platform::GetTickCount();
  while (got < n) {
    ssize_t r = read(fd_, buffer + got, n - got);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
      continue;
    }
    // A hard error ends the read early and returns the count read so far.
    if (r < 0 && errno != EAGAIN && errno != EINTR) break;
    const std::uint32_t elapsed = platform::GetTickCount() - start;
    if (elapsed >= timeoutMs) break;
    // Each poll lasts at most 5 real ms, so the clock is checked often. For example, with
    // timeoutMs 100 and 30 elapsed, 70 remain, but the wait is capped at 5.
    std::uint32_t wait = platform::ToRealMs(timeoutMs - elapsed);
    pollfd p{fd_, POLLIN, 0};
    poll(&p, 1, static_cast<int>(wait > 5 ? 5 : wait));
  }
  return got;
}

void RawLine::Flush() {
  // TCIOFLUSH empties both the input and output queues.
  if (fd_ >= 0) ioctl(fd_, TCFLSH, TCIOFLUSH);
}

int RawLine::InQueue() const {
  int n = 0;
  if (fd_ < 0 || ioctl(fd_, FIONREAD, &n) != 0) return 0;
  return n;
}

}  // namespace sim
