// POSIX serial line: termios for the settings, poll for every wait, so that
// the COMMTIMEOUTS rules of the port class hold on Linux as they do on Windows.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/serial.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/Clock.h"
#include "platform/PortNames.h"
#include "platform/SerialLine.h"

namespace platform {
namespace {

struct BaudEntry {
  std::uint32_t rate;
  speed_t code;
};

// Only rates with a termios constant: anything else is refused like Windows'
// ERROR_INVALID_PARAMETER, which the port class turns into "Unsupported baud rate".
const BaudEntry kBaudTable[] = {
    {50, B50},       {75, B75},         {110, B110},         {134, B134},         {150, B150},
    {200, B200},     {300, B300},       {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},   {4800, B4800},     {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600}, {115200, B115200}, {230400, B230400},
#ifdef B460800
    {460800, B460800},
#endif
#ifdef B500000
    {500000, B500000},
#endif
#ifdef B576000
    {576000, B576000},
#endif
#ifdef B921600
    {921600, B921600},
#endif
#ifdef B1000000
    {1000000, B1000000},
#endif
#ifdef B1152000
    {1152000, B1152000},
#endif
#ifdef B1500000
    {1500000, B1500000},
#endif
#ifdef B2000000
    {2000000, B2000000},
#endif
#ifdef B2500000
    {2500000, B2500000},
#endif
#ifdef B3000000
    {3000000, B3000000},
#endif
#ifdef B3500000
    {3500000, B3500000},
#endif
#ifdef B4000000
    {4000000, B4000000},
#endif
};

bool SpeedForRate(std::uint32_t rate, speed_t& code) {
  for (const BaudEntry& e : kBaudTable) {
    if (e.rate == rate) {
      code = e.code;
      return true;
    }
  }
  return false;
}

std::uint32_t RateForSpeed(speed_t code) {
  for (const BaudEntry& e : kBaudTable) {
    if (e.code == code) return e.rate;
  }
  return 0;
}

// Raw 8-bit line whatever the driver held before: no echo, no line editing,
// no signals, no CR/LF translation and no XON/XOFF or RTS/CTS, because any of
// them would eat or change bytes of a binary protocol (0x11, 0x13, 0x0D, 0x03...).
void MakeRaw(termios& t) {
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                                       IXANY | INPCK | IMAXBEL
#ifdef IUCLC
                                       | IUCLC
#endif
  );
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN | TOSTOP
#ifdef ECHOCTL
                                       | ECHOCTL
#endif
#ifdef ECHOKE
                                       | ECHOKE
#endif
  );
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB
#ifdef CRTSCTS
                                       | CRTSCTS
#endif
#ifdef CMSPAR
                                       | CMSPAR
#endif
  );
  t.c_cflag |= static_cast<tcflag_t>(CS8 | CLOCAL | CREAD);
  // VMIN 1 makes an empty non-blocking read fail with EAGAIN, so that a read of
  // 0 bytes means a hung-up line and never a quiet one.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
}

int PollMs(std::uint32_t clockMs) {
  std::uint32_t real = ToRealMs(clockMs);
  return real > static_cast<std::uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(real);
}

// Unix98 pseudo-terminal slaves (/dev/pts/N) have the majors 136 to 143,
// the old BSD-style ones (/dev/ttyp0 ...) the major 3.
bool IsPtySlave(const struct stat& st) {
  if (!S_ISCHR(st.st_mode)) return false;
  const unsigned maj = major(st.st_rdev);
  return (maj >= 136 && maj <= 143) || maj == 3;
}

std::uint32_t Limit(std::uint64_t total, bool hasTotal, std::uint32_t waitMs) {
  if (!hasTotal) return waitMs;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(total, waitMs));
}

class PosixSerialLine final : public SerialLine {
 public:
  ~PosixSerialLine() override { Close(); }

  LineResult Open(int port) override {
    if (fd_ >= 0) Close();
    std::string path = DevicePathForPort(port);
    if (path.empty()) return LineResult::Failed;
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return LineResult::Failed;
    // TIOCEXCL keeps other users out, but root ignores it; the flock also
    // refuses a second open from this very process (another open file description).
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return LineResult::Failed;
    }
    termios t{};
    if (::tcgetattr(fd, &t) != 0) {
      ::close(fd);
      return LineResult::Failed;
    }
    ::ioctl(fd, TIOCEXCL);
    MakeRaw(t);
    if (::tcsetattr(fd, TCSANOW, &t) != 0) {
      ::ioctl(fd, TIOCNXCL);
      ::close(fd);
      return LineResult::Failed;
    }
    // What was written before this open has left a UART (its close drained
    // it); a pseudo-terminal holds it until the other side reads, and a flush
    // of the output would throw it away. There only the input is discarded.
    struct stat st {};
    pty_ = ::fstat(fd, &st) == 0 && IsPtySlave(st);
    ::tcflush(fd, pty_ ? TCIFLUSH : TCIOFLUSH);
    fd_ = fd;
    rtsToggle_ = false;
    frame_ = LineSettings{};
    const std::uint32_t rate = RateForSpeed(::cfgetospeed(&t));
    if (rate != 0) frame_.baudRate = rate;
    return LineResult::Ok;
  }

  bool IsOpen() const override { return fd_ >= 0; }

  bool Close() override {
    if (fd_ < 0) return true;
    DrainBounded(DrainLimitMs());
    // Another holder of the device (a simulator keeping the slave open) would
    // otherwise keep the exclusive flag and lock out our own next open.
    ::ioctl(fd_, TIOCNXCL);
    ::close(fd_);  // on Linux the descriptor is gone even when close reports EINTR
    fd_ = -1;
    return true;
  }

  LineResult SetupQueues(std::uint32_t, std::uint32_t) override {
    // The kernel sizes its own queues; only an open line can be "set up".
    return fd_ >= 0 ? LineResult::Ok : LineResult::Failed;
  }

  LineResult GetSettings(LineSettings& out) override {
    if (fd_ < 0) return LineResult::Failed;
    termios t{};
    if (::tcgetattr(fd_, &t) != 0) return LineResult::Failed;
    out.baudRate = RateForSpeed(::cfgetospeed(&t));
    if (!(t.c_cflag & PARENB)) {
      out.parity = 0;
    } else {
      bool odd = (t.c_cflag & PARODD) != 0;
#ifdef CMSPAR
      if (t.c_cflag & CMSPAR) {
        out.parity = odd ? 3 : 4;
      } else
#endif
      {
        out.parity = odd ? 1 : 2;
      }
    }
    out.stopBits = (t.c_cflag & CSTOPB) ? 2 : 0;
    switch (t.c_cflag & CSIZE) {
      case CS5: out.byteSize = 5; break;
      case CS6: out.byteSize = 6; break;
      case CS7: out.byteSize = 7; break;
      default: out.byteSize = 8; break;
    }
    out.rtsToggle = rtsToggle_;
    return LineResult::Ok;
  }

  LineResult SetSettings(const LineSettings& s) override {
    if (fd_ < 0) return LineResult::Failed;
    speed_t speed{};
    if (!SpeedForRate(s.baudRate, speed)) return LineResult::InvalidParameter;
    tcflag_t size = 0;
    switch (s.byteSize) {
      case 5: size = CS5; break;
      case 6: size = CS6; break;
      case 7: size = CS7; break;
      case 8: size = CS8; break;
      default: return LineResult::InvalidParameter;
    }
    tcflag_t parity = 0;
    switch (s.parity) {
      case 0: break;
      case 1: parity = PARENB | PARODD; break;
      case 2: parity = PARENB; break;
#ifdef CMSPAR
      case 3: parity = PARENB | PARODD | CMSPAR; break;
      case 4: parity = PARENB | CMSPAR; break;
#endif
      default: return LineResult::InvalidParameter;
    }
    tcflag_t stop = 0;
    switch (s.stopBits) {
      case 0: break;
      case 1:  // one and a half: the nearest termios offers
      case 2: stop = CSTOPB; break;
      default: return LineResult::InvalidParameter;
    }

    // Bytes still queued at the old rate must leave before the rate changes.
    DrainBounded(DrainLimitMs());

    termios t{};
    if (::tcgetattr(fd_, &t) != 0) return LineResult::Failed;
    MakeRaw(t);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
    t.c_cflag |= size | parity | stop;
    if (::cfsetospeed(&t, speed) != 0 || ::cfsetispeed(&t, speed) != 0) return LineResult::InvalidParameter;
    if (::tcsetattr(fd_, TCSANOW, &t) != 0) return errno == EINVAL ? LineResult::InvalidParameter : LineResult::Failed;
    // tcsetattr succeeds when any part was taken: a driver that cannot run the
    // rate reports another one back.
    termios back{};
    if (::tcgetattr(fd_, &back) != 0) return LineResult::Failed;
    if (::cfgetospeed(&back) != speed) return LineResult::InvalidParameter;

    rtsToggle_ = SetRs485(s.rtsToggle);
    // A pseudo-terminal keeps the rate but not the frame (it reads back 8
    // bits, no parity): the wire time follows what was asked for.
    frame_ = s;
    return LineResult::Ok;
  }

  LineResult SetTimeouts(const CommTimeouts& timeouts) override {
    if (fd_ < 0) return LineResult::Failed;
    timeouts_ = timeouts;
    return LineResult::Ok;
  }

  LineResult Read(std::uint8_t* buffer, std::uint32_t n, std::uint32_t waitMs, std::uint32_t& got) override {
    got = 0;
    if (fd_ < 0) return LineResult::Failed;
    if (n == 0) return LineResult::Ok;
    const CommTimeouts& t = timeouts_;
    // MAXDWORD/0/0: hand over what the driver holds, never wait.
    const bool immediate =
        t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == 0 && t.ReadTotalTimeoutConstant == 0;
    // MAXDWORD/MAXDWORD/c: return as soon as anything is there, else wait up to c for one byte.
    const bool firstByte = t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == MAXDWORD &&
                           t.ReadTotalTimeoutConstant != 0 && t.ReadTotalTimeoutConstant != MAXDWORD;
    std::uint64_t total = 0;
    bool hasTotal = false;
    std::uint32_t interval = 0;
    if (firstByte) {
      total = t.ReadTotalTimeoutConstant;
      hasTotal = true;
    } else {
      total = static_cast<std::uint64_t>(t.ReadTotalTimeoutMultiplier) * n + t.ReadTotalTimeoutConstant;
      hasTotal = t.ReadTotalTimeoutMultiplier != 0 || t.ReadTotalTimeoutConstant != 0;
      interval = t.ReadIntervalTimeout;
    }
    const std::uint32_t limit = Limit(total, hasTotal, waitMs);
    const std::uint32_t start = GetTickCount();
    std::uint32_t lastByte = start;

    for (;;) {
      ssize_t r = ::read(fd_, buffer + got, n - got);
      if (r > 0) {
        got += static_cast<std::uint32_t>(r);
        lastByte = GetTickCount();
        if (got == n || firstByte) return LineResult::Ok;
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r == 0 || errno != EAGAIN) {
        // 0 is a hung-up line, EIO a pty whose other side is gone: never spin on it.
        return got > 0 ? LineResult::Ok : LineResult::Failed;
      }
      if (immediate) return LineResult::Ok;

      const std::uint32_t now = GetTickCount();
      const std::uint32_t elapsed = now - start;
      if (elapsed >= limit) return LineResult::Ok;
      std::uint32_t wait = limit - elapsed;
      if (got > 0 && interval != 0) {
        const std::uint32_t quiet = now - lastByte;
        if (quiet >= interval) return LineResult::Ok;
        wait = std::min(wait, interval - quiet);
      }
      pollfd p{fd_, POLLIN, 0};
      int pr = ::poll(&p, 1, PollMs(wait));
      if (pr < 0) {
        if (errno == EINTR) continue;
        return got > 0 ? LineResult::Ok : LineResult::Failed;
      }
      if (pr > 0 && (p.revents & POLLNVAL)) return LineResult::Failed;
      // POLLIN, POLLHUP or POLLERR: the next read tells data from hang-up.
    }
  }

  LineResult Write(const std::uint8_t* data, std::uint32_t n, std::uint32_t waitMs, std::uint32_t& written) override {
    written = 0;
    if (fd_ < 0) return LineResult::Failed;
    if (n == 0) return LineResult::Ok;
    const CommTimeouts& t = timeouts_;
    const std::uint64_t total = static_cast<std::uint64_t>(t.WriteTotalTimeoutMultiplier) * n + t.WriteTotalTimeoutConstant;
    const bool hasTotal = t.WriteTotalTimeoutMultiplier != 0 || t.WriteTotalTimeoutConstant != 0;
    const std::uint32_t limit = Limit(total, hasTotal, waitMs);
    if (pty_) return WritePaced(data, n, limit, written);
    const std::uint32_t start = GetTickCount();

    std::uint32_t sent = 0;
    while (sent < n) {
      ssize_t r = ::write(fd_, data + sent, n - sent);
      if (r > 0) {
        sent += static_cast<std::uint32_t>(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno != EAGAIN) {
        written = sent - std::min(sent, OutQueue());
        return LineResult::Failed;
      }
      const std::uint32_t elapsed = GetTickCount() - start;
      if (elapsed >= limit) break;
      pollfd p{fd_, POLLOUT, 0};
      int pr = ::poll(&p, 1, PollMs(limit - elapsed));
      if (pr < 0 && errno != EINTR) return LineResult::Failed;
      if (pr > 0 && (p.revents & POLLNVAL)) return LineResult::Failed;
      // POLLERR/POLLHUP: the next write reports the error.
    }

    // The write completes when its bytes have left the host, so that a reply
    // time-out starts after the frame is out.
    std::uint32_t queued = 0;
    for (;;) {
      queued = OutQueue();
      if (queued == 0) {
        ::tcdrain(fd_);  // only the hardware FIFO is left: the driver bounds this
        break;
      }
      if (GetTickCount() - start >= limit) break;
      Sleep(1);
    }
    if (queued > 0) {
      // Cut by the time-out: cancel what has not left, as CancelIo does.
      ::tcflush(fd_, TCOFLUSH);
    }
    written = sent - std::min(sent, queued);
    return LineResult::Ok;
  }

  LineResult InQueue(std::uint32_t& count) override {
    count = 0;
    if (fd_ < 0) return LineResult::Failed;
    int n = 0;
    if (::ioctl(fd_, FIONREAD, &n) != 0) return LineResult::Failed;
    count = n > 0 ? static_cast<std::uint32_t>(n) : 0;
    return LineResult::Ok;
  }

  bool IsPseudoTerminal() const override { return fd_ >= 0 && pty_; }

 private:
  // A pseudo-terminal hands the other side every byte at once. Here each
  // byte goes over when its last bit would have left a UART at the line's
  // rate and frame, so the other side hears the bytes at the wire's pace, and
  // the write completes with the last one. A write cut by its time-out never
  // sends the rest, as a cancelled write on a UART leaves it unsent.
  LineResult WritePaced(const std::uint8_t* data, std::uint32_t n, std::uint32_t limitMs, std::uint32_t& written) {
    const std::uint64_t charNs = CharacterTimeNs(frame_);
    const std::uint64_t limitUs = static_cast<std::uint64_t>(limitMs) * 1000u;
    // Clock microseconds at which the k-th byte has fully left, rounded up.
    auto doneUs = [charNs](std::uint64_t k) { return (k * charNs + 999u) / 1000u; };
    const std::uint64_t endUs = doneUs(n);
    // Looks at least a clock millisecond apart, and half a real one, so that
    // a sped-up clock does not turn the pacing into a busy loop.
    const std::uint64_t stepUs = std::max<std::uint64_t>(1000u, static_cast<std::uint64_t>(500.0 * GetClockScale()));
    const std::uint64_t start = GetTickCountMicro();
    std::uint32_t sent = 0;
    for (;;) {
      const std::uint64_t elapsed = GetTickCountMicro() - start;
      // Bytes whose last bit has left by now, but never after the limit.
      const std::uint64_t upTo = std::min(elapsed, limitUs);
      const std::uint32_t due = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, upTo * 1000u / charNs));
      bool full = false;
      while (sent < due) {
        const ssize_t r = ::write(fd_, data + sent, due - sent);
        if (r > 0) {
          sent += static_cast<std::uint32_t>(r);
        } else if (r < 0 && errno == EINTR) {
          continue;
        } else if (r < 0 && errno == EAGAIN) {
          full = true;  // the other side does not read: try again at the next look
          break;
        } else {
          written = sent;
          return LineResult::Failed;  // hung up
        }
      }
      if (sent == n) break;
      if (elapsed >= limitUs) break;
      // Next look when the next byte is due, but at least a step on (bytes
      // that fall due meanwhile go over together, as from a FIFO); never
      // later than the write's end or its limit.
      std::uint64_t wake = full ? elapsed + stepUs : std::max(doneUs(sent + 1u), elapsed + stepUs);
      wake = std::min(wake, limitUs);
      if (!full) wake = std::min(wake, endUs);
      SleepMicro(wake > elapsed ? wake - elapsed : 1u);
    }
    written = sent;
    return LineResult::Ok;
  }

  // Bytes the driver still has to send; 0 when it cannot tell (a hung-up line).
  std::uint32_t OutQueue() const {
    int q = 0;
    if (::ioctl(fd_, TIOCOUTQ, &q) != 0) return 0;
    return q > 0 ? static_cast<std::uint32_t>(q) : 0;
  }

  // Twice the wire time of what is queued, plus a margin: enough for a line
  // that moves, short enough when the other side never takes the bytes.
  std::uint32_t DrainLimitMs() const {
    std::uint32_t rate = 9600;
    termios t{};
    if (fd_ >= 0 && ::tcgetattr(fd_, &t) == 0) {
      std::uint32_t r = RateForSpeed(::cfgetospeed(&t));
      if (r != 0) rate = r;
    }
    const std::uint64_t wireMs = static_cast<std::uint64_t>(OutQueue()) * 10u * 1000u / rate;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(2 * wireMs + 200, 60000));
  }

  // tcdrain bounded: a pty whose other side does not read would block it forever.
  void DrainBounded(std::uint32_t limitMs) {
    const std::uint32_t start = GetTickCount();
    for (;;) {
      if (OutQueue() == 0) {
        ::tcdrain(fd_);
        return;
      }
      if (GetTickCount() - start >= limitMs) {
        ::tcflush(fd_, TCOFLUSH);
        return;
      }
      Sleep(1);
    }
  }

  // RS-485 direction by RTS in the kernel where the driver offers it; a pty
  // or a plain RS-232 port refuses, and the line works on without it.
  bool SetRs485(bool on) {
#if defined(__linux__) && defined(TIOCSRS485) && defined(TIOCGRS485)
    serial_rs485 rs{};
    if (::ioctl(fd_, TIOCGRS485, &rs) != 0) {
      if (!on) return false;
      rs = serial_rs485{};
    }
    if (on) {
      rs.flags |= SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
      rs.flags &= ~static_cast<decltype(rs.flags)>(SER_RS485_RTS_AFTER_SEND);
    } else {
      if (!(rs.flags & SER_RS485_ENABLED)) return false;
      rs.flags &= ~static_cast<decltype(rs.flags)>(SER_RS485_ENABLED);
    }
    return ::ioctl(fd_, TIOCSRS485, &rs) == 0 && on;
#else
    (void)on;
    return false;
#endif
  }

  int fd_ = -1;
  CommTimeouts timeouts_{};
  bool rtsToggle_ = false;
  bool pty_ = false;
  LineSettings frame_{};  // rate and frame the line runs at, for the wire time on a pseudo-terminal
};

}  // namespace

std::unique_ptr<SerialLine> SerialLine::Create() { return std::make_unique<PosixSerialLine>(); }

std::uint64_t CharacterTimeNs(const LineSettings& s) {
  // In half bits, for the one and a half stop bits.
  const std::uint64_t dataBits = s.byteSize > 0 ? static_cast<std::uint64_t>(s.byteSize) : 8u;
  const std::uint64_t halfBits = 2u * (1u + dataBits + (s.parity != 0 ? 1u : 0u)) + (s.stopBits == 1 ? 3u : s.stopBits == 2 ? 4u : 2u);
  const std::uint64_t rate = s.baudRate > 0 ? s.baudRate : 9600u;
  return halfBits * 500000000ull / rate;
}

bool IsPseudoTerminalPath(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && IsPtySlave(st);
}

}  // namespace platform
