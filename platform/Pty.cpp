#include "platform/Pty.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/Clock.h"

namespace platform {

namespace {
struct SpeedEntry {
  speed_t code;
  std::uint32_t baud;
};
const SpeedEntry kSpeeds[] = {
    {B1200, 1200},     {B2400, 2400},     {B4800, 4800},     {B9600, 9600},     {B19200, 19200},
    {B38400, 38400},   {B57600, 57600},   {B115200, 115200}, {B230400, 230400}, {B460800, 460800},
    {B921600, 921600}, {B500000, 500000}, {B1000000, 1000000},
};

void MakeRaw(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return;
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  tcsetattr(fd, TCSANOW, &t);
}
}  // namespace

std::uint32_t BaudFromSpeedCode(std::uint32_t code) {
  for (const SpeedEntry& e : kSpeeds) {
    if (e.code == code) return e.baud;
  }
  return 0;
}

PseudoTerminal::~PseudoTerminal() { Close(); }

bool PseudoTerminal::Create() {
  Close();
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (master_ < 0) return false;
  if (grantpt(master_) != 0 || unlockpt(master_) != 0) {
    Close();
    return false;
  }
  char name[128];
  if (ptsname_r(master_, name, sizeof name) != 0) {
    Close();
    return false;
  }
  slavePath_ = name;
  slaveKeep_ = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (slaveKeep_ < 0) {
    Close();
    return false;
  }
  MakeRaw(slaveKeep_);
  MakeRaw(master_);
  return true;
}

void PseudoTerminal::Close() {
  if (slaveKeep_ >= 0) close(slaveKeep_);
  if (master_ >= 0) close(master_);
  slaveKeep_ = -1;
  master_ = -1;
}

int PseudoTerminal::Read(std::uint8_t* buffer, std::size_t n, std::uint32_t timeoutMs) {
  if (master_ < 0) return -1;
  pollfd p{master_, POLLIN, 0};
  int r = poll(&p, 1, static_cast<int>(ToRealMs(timeoutMs)));
  if (r < 0) return errno == EINTR ? 0 : -1;
  if (r == 0) return 0;
  ssize_t got = read(master_, buffer, n);
  if (got < 0) return (errno == EAGAIN || errno == EINTR) ? 0 : -1;
  return static_cast<int>(got);
}

int PseudoTerminal::Write(const std::uint8_t* data, std::size_t n) {
  if (master_ < 0) return -1;
  std::size_t done = 0;
  std::uint32_t start = GetTickCount();
  while (done < n) {
    ssize_t w = write(master_, data + done, n - done);
    if (w > 0) {
      done += static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno != EAGAIN && errno != EINTR) return -1;
    // The slave side is full: nobody reads. Give up after a while instead of hanging.
    if (GetTickCount() - start >= 5000) break;
    pollfd p{master_, POLLOUT, 0};
    poll(&p, 1, 5);
  }
  return static_cast<int>(done);
}

std::uint32_t PseudoTerminal::LineBaud() const {
  termios t{};
  int fd = slaveKeep_ >= 0 ? slaveKeep_ : master_;
  if (fd < 0 || tcgetattr(fd, &t) != 0) return 0;
  return BaudFromSpeedCode(cfgetospeed(&t));
}

int PseudoTerminal::PendingOutput() const {
  int n = 0;
  if (slaveKeep_ < 0 || ioctl(slaveKeep_, FIONREAD, &n) != 0) return 0;
  return n;
}

void PseudoTerminal::Flush() {
  if (master_ >= 0) tcflush(master_, TCIOFLUSH);
  if (slaveKeep_ >= 0) tcflush(slaveKeep_, TCIOFLUSH);
}

}  // namespace platform
