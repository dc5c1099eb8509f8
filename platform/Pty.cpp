/*
 * Implements the pseudo-terminal line ends over the Linux termios2 ioctls, so that any numeric
 * rate, custom ones included, can be set and read back. LineEnd wraps one non-blocking descriptor.
 * ReadSome and WriteSome never wait, while Read and Write loop over short polls under a
 * clock-millisecond bound, and ReadUntilQuiet gathers bytes until a quiet gap. PseudoTerminal
 * opens a master, unlocks and names its slave and holds a slave descriptor of its own, whereas
 * RawLine opens a path directly. Both become raw through MakeRaw, which applies SetRaw and then
 * SetRate.
 */
#include "platform/Pty.h"

// termios2 gives the line rate as a number, custom rates included; it cannot
// share a translation unit with <termios.h>.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/Clock.h"

namespace platform {
namespace {

// A line that never goes quiet still ends ReadUntilQuiet.
constexpr std::uint32_t kEndlessLineMs = 10000;

// VMIN 1 with VTIME 0 on a non-blocking descriptor makes an empty read fail with EAGAIN, so a read
// of 0 means hang-up.
void SetRaw(struct termios2& t) {
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  t.c_cflag |= static_cast<tcflag_t>(CS8 | CLOCAL | CREAD);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
}

void SetRate(struct termios2& t, int baud) {
  // Clearing CBAUD in both the output field and the IBSHIFT-shifted input field, then setting
  // BOTHER, makes the driver take c_ospeed and c_ispeed as plain numbers, such as 250000.
  t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  t.c_cflag |= static_cast<tcflag_t>(BOTHER | (BOTHER << IBSHIFT));
  t.c_ospeed = static_cast<speed_t>(baud);
  t.c_ispeed = static_cast<speed_t>(baud);
}

// The descriptor check comes first, so a closed end fails without an ioctl.
bool GetAttr(int fd, struct termios2& t) { return fd >= 0 && ioctl(fd, TCGETS2, &t) == 0; }
bool SetAttr(int fd, const struct termios2& t) { return fd >= 0 && ioctl(fd, TCSETS2, &t) == 0; }

void SetFlag(tcflag_t& flags, tcflag_t bit, bool on) {
  if (on) {
    flags |= bit;
  } else {
    flags &= ~bit;
  }
}

// A poll of at most capMs real milliseconds within what is left of a bound.
int PollSlice(std::uint32_t leftClockMs, std::uint32_t capMs) {
  // The cap keeps each wait short, so callers recheck their bound and retry their I/O after every
  // slice.
  return static_cast<int>(std::min(ToRealMs(leftClockMs), capMs));
}

}  // namespace

// ---- LineEnd ----

int LineEnd::LineRate() const {
  struct termios2 t {};
  if (!GetAttr(fd_, t)) return 0;
  // Only the output rate is reported; SetRate always sets both directions alike.
  return static_cast<int>(t.c_ospeed);
}

bool LineEnd::SetLineRate(int baud) {
  struct termios2 t {};
  if (baud <= 0 || !GetAttr(fd_, t)) return false;
  SetRate(t, baud);
  return SetAttr(fd_, t);
}

bool LineEnd::GetLineMode(LineMode& mode) const {
  struct termios2 t {};
  if (!GetAttr(fd_, t)) return false;
  mode.echo = (t.c_lflag & ECHO) != 0;
  mode.canonical = (t.c_lflag & ICANON) != 0;
  mode.signals = (t.c_lflag & ISIG) != 0;
  mode.extended = (t.c_lflag & IEXTEN) != 0;
  mode.xonXoffOutput = (t.c_iflag & IXON) != 0;
  mode.xonXoffInput = (t.c_iflag & IXOFF) != 0;
  mode.crToNl = (t.c_iflag & ICRNL) != 0;
  mode.nlToCr = (t.c_iflag & INLCR) != 0;
  mode.stripHighBit = (t.c_iflag & ISTRIP) != 0;
  mode.postProcess = (t.c_oflag & OPOST) != 0;
  mode.nlToCrNl = (t.c_oflag & ONLCR) != 0;
  mode.localLine = (t.c_cflag & CLOCAL) != 0;
  mode.receiver = (t.c_cflag & CREAD) != 0;
  mode.rtsCts = (t.c_cflag & CRTSCTS) != 0;
  return true;
}

bool LineEnd::SetLineMode(const LineMode& mode) {
  struct termios2 t {};
  // Read-modify-write: flags outside LineMode, such as character size, parity and rate, stay as
  // the driver held them.
  if (!GetAttr(fd_, t)) return false;
  SetFlag(t.c_lflag, ECHO, mode.echo);
  SetFlag(t.c_lflag, ICANON, mode.canonical);
  SetFlag(t.c_lflag, ISIG, mode.signals);
  SetFlag(t.c_lflag, IEXTEN, mode.extended);
  SetFlag(t.c_iflag, IXON, mode.xonXoffOutput);
  SetFlag(t.c_iflag, IXOFF, mode.xonXoffInput);
  SetFlag(t.c_iflag, ICRNL, mode.crToNl);
  SetFlag(t.c_iflag, INLCR, mode.nlToCr);
  SetFlag(t.c_iflag, ISTRIP, mode.stripHighBit);
  SetFlag(t.c_oflag, OPOST, mode.postProcess);
  SetFlag(t.c_oflag, ONLCR, mode.nlToCrNl);
  SetFlag(t.c_cflag, CLOCAL, mode.localLine);
  SetFlag(t.c_cflag, CREAD, mode.receiver);
  SetFlag(t.c_cflag, CRTSCTS, mode.rtsCts);
  return SetAttr(fd_, t);
}

int LineEnd::ReadSome(std::uint8_t* buffer, std::size_t n) {
  if (fd_ < 0) return -1;
  if (n == 0) return 0;
  for (;;) {
    ssize_t r = read(fd_, buffer, n);
    if (r >= 0) return static_cast<int>(r);
    if (errno == EINTR) continue;
    // A master whose pair has no slave open reports EIO; a PseudoTerminal
    // always holds one, so there it only means "nothing yet".
    if (errno == EAGAIN || errno == EIO) return 0;
    return -1;
  }
}

int LineEnd::WriteSome(const std::uint8_t* data, std::size_t n) {
  if (fd_ < 0) return -1;
  if (n == 0) return 0;
  for (;;) {
    ssize_t r = write(fd_, data, n);
    if (r >= 0) return static_cast<int>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return 0;
    return -1;
  }
}

int LineEnd::InQueue() const {
  int n = 0;
  // A failing ioctl reports 0, the same as an empty queue.
  if (fd_ < 0 || ioctl(fd_, FIONREAD, &n) != 0) return 0;
  return n;
}

bool LineEnd::WaitReadable(std::uint32_t timeoutMs) {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  // poll takes an int, so the converted time is clamped to 0x7FFFFFFF; a time-out of 0 only
  // checks.
  int r = poll(&p, 1, static_cast<int>(std::min<std::uint32_t>(ToRealMs(timeoutMs), 0x7FFFFFFF)));
  return r > 0 && (p.revents & POLLIN) != 0;
}

bool LineEnd::Write(std::span<const std::uint8_t> data, std::uint32_t timeoutMs) {
  if (fd_ < 0) return false;
  std::size_t done = 0;
  const std::uint32_t start = GetTickCount();
  while (done < data.size()) {
    ssize_t r = write(fd_, data.data() + done, data.size() - done);
    if (r > 0) {
      done += static_cast<std::size_t>(r);
      continue;
    }
    // A zero-byte write, EAGAIN or EINTR falls through to waiting; any other error fails at once,
    // with the bytes already sent gone.
    if (r < 0 && errno != EAGAIN && errno != EINTR) return false;
    // Full: nobody reads the other side.
    const std::uint32_t elapsed = GetTickCount() - start;
    if (elapsed >= timeoutMs) return false;
    pollfd p{fd_, POLLOUT, 0};
    // The poll result is ignored, because the next write attempt and the elapsed-time check decide
    // what happens.
    poll(&p, 1, PollSlice(timeoutMs - elapsed, 5));
  }
  return true;
}

bool LineEnd::Write(std::string_view text, std::uint32_t timeoutMs) {
  return Write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
               timeoutMs);
}

std::vector<std::uint8_t> LineEnd::Read(std::size_t n, std::uint32_t timeoutMs) {
  std::vector<std::uint8_t> out;
  if (fd_ < 0) return out;
  // With n of 0 the loop never runs and an empty vector comes back.
  out.resize(n);
  std::size_t got = 0;
  const std::uint32_t start = GetTickCount();
  while (got < n) {
    ssize_t r = read(fd_, out.data() + got, n - got);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
      continue;
    }
    // 0 or EIO: hung up, nothing more can come.
    if (r == 0 || (errno != EAGAIN && errno != EINTR)) break;
    const std::uint32_t elapsed = GetTickCount() - start;
    if (elapsed >= timeoutMs) break;
    pollfd p{fd_, POLLIN, 0};
    poll(&p, 1, PollSlice(timeoutMs - elapsed, 5));
  }
  // The vector is shortened to the bytes actually read, so a time-out or hang-up gives a short
  // result.
  out.resize(got);
  return out;
}

std::vector<std::uint8_t> LineEnd::ReadUntilQuiet(std::uint32_t quietMs) {
  std::vector<std::uint8_t> out;
  if (fd_ < 0) return out;
  std::uint8_t buffer[4096];
  const std::uint32_t start = GetTickCount();
  while (GetTickCount() - start < kEndlessLineMs) {
    pollfd p{fd_, POLLIN, 0};
    int pr = poll(&p, 1, static_cast<int>(std::min<std::uint32_t>(ToRealMs(quietMs), 0x7FFFFFFF)));
    // Silence for quietMs ends the read, as do an error and a POLLHUP without POLLIN.
    if (pr <= 0 || (p.revents & POLLIN) == 0) break;
    ssize_t r = read(fd_, buffer, sizeof buffer);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out.insert(out.end(), buffer, buffer + r);
  }
  return out;
}

bool LineEnd::MakeRaw(int baud) {
  struct termios2 t {};
  if (!GetAttr(fd_, t)) return false;
  SetRaw(t);
  SetRate(t, baud);
  return SetAttr(fd_, t);
}

void LineEnd::CloseFd() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

// ---- PseudoTerminal ----

PseudoTerminal::~PseudoTerminal() { Close(); }

// A rate of 0 or below falls back to 9600.
bool PseudoTerminal::Create(int baud) { return Open(true, baud > 0 ? baud : 9600); }

bool PseudoTerminal::CreateAsTerminal() { return Open(false, 0); }

bool PseudoTerminal::Open(bool raw, int baud) {
  // Any earlier pair is released first, so a second Create never leaks descriptors.
  Close();
  fd_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) return false;
  char name[256] = {};
  // The slave can only be opened after grantpt and unlockpt; ptsname_r gives its path, such as
  // /dev/pts/5.
  if (grantpt(fd_) != 0 || unlockpt(fd_) != 0 || ptsname_r(fd_, name, sizeof name) != 0) {
    Close();
    return false;
  }
  slavePath_ = name;
  // This descriptor keeps the slave open for as long as the pair exists; without it the master
  // would read EIO whenever the program closes its port.
  slaveKeep_ = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  // MakeRaw works on the master descriptor and reaches the slave's settings.
  if (slaveKeep_ < 0 || (raw && !MakeRaw(baud))) {
    Close();
    return false;
  }
  return true;
}

void PseudoTerminal::Close() {
  if (slaveKeep_ >= 0) close(slaveKeep_);
  slaveKeep_ = -1;
  CloseFd();
  slavePath_.clear();
}

void PseudoTerminal::HangUp() {
  // slaveKeep_ stays open, which keeps the pair's number reserved until Close.
  CloseFd();
  slavePath_.clear();
}

// ---- RawLine ----

RawLine::~RawLine() { Close(); }

bool RawLine::Open(const std::string& path, int baud) {
  Close();
  // O_NONBLOCK keeps open from waiting for a carrier and leaves every later read and write
  // non-blocking.
  fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) return false;
  if (!MakeRaw(baud)) {
    Close();
    return false;
  }
  // Bytes queued before this open are thrown away.
  Flush();
  return true;
}

void RawLine::Close() { CloseFd(); }

void RawLine::Flush() {
  // The flush goes through the TCFLSH ioctl because tcflush from <termios.h> cannot be used beside
  // termios2.
  if (fd_ >= 0) ioctl(fd_, TCFLSH, TCIOFLUSH);
}

}  // namespace platform
