#pragma once
// One serial line with the time-out rules of the Windows communications API,
// so that the port class above it reads the same on every platform.
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

constexpr std::uint32_t MAXDWORD = 0xFFFFFFFFu;

// Same members and meaning as COMMTIMEOUTS: a read of n bytes completes when
// n bytes are in, when multiplier x n + constant has passed, or when the
// interval has passed after a byte; MAXDWORD/0/0 returns at once with what is
// there. A read or write that runs out of time completes short (not an error).
struct CommTimeouts {
  std::uint32_t ReadIntervalTimeout = 0;
  std::uint32_t ReadTotalTimeoutMultiplier = 0;
  std::uint32_t ReadTotalTimeoutConstant = 0;
  std::uint32_t WriteTotalTimeoutMultiplier = 0;
  std::uint32_t WriteTotalTimeoutConstant = 0;
};

// The line settings the port class writes (the rest of a DCB has no meaning here).
struct LineSettings {
  std::uint32_t baudRate = 9600;
  int parity = 0;    // 0 none
  int stopBits = 0;  // 0 one stop bit
  int byteSize = 8;
  bool rtsToggle = true;  // RS-485 direction by RTS where the driver offers it
};

enum class LineResult {
  Ok,
  InvalidParameter,  // e.g. a baud rate the driver refuses
  Failed,
};

class SerialLine {
 public:
  virtual ~SerialLine() = default;
  static std::unique_ptr<SerialLine> Create();

  // Exclusive open of COM<port> (see PortNames.h); raw 8-bit, no flow control,
  // no echo, every buffered byte discarded in both directions.
  virtual LineResult Open(int port) = 0;
  virtual bool IsOpen() const = 0;
  // Drains pending output, then closes; the descriptor is never reused by us.
  virtual bool Close() = 0;
  virtual LineResult SetupQueues(std::uint32_t inSize, std::uint32_t outSize) = 0;
  virtual LineResult GetSettings(LineSettings& out) = 0;
  // Drains pending output before the baud rate changes.
  virtual LineResult SetSettings(const LineSettings& settings) = 0;
  virtual LineResult SetTimeouts(const CommTimeouts& timeouts) = 0;
  // Reads up to n bytes under the time-outs, bounded also by waitMs (the
  // caller's pending-operation limit); got may end short. Failed on I/O error.
  virtual LineResult Read(std::uint8_t* buffer, std::uint32_t n, std::uint32_t waitMs, std::uint32_t& got) = 0;
  // Writes n bytes and waits until they have left the host (bounded by the
  // write time-outs and waitMs); written may end short. On a pseudo-terminal,
  // which has no wire, the line itself gives the bytes their wire time at the
  // set rate and frame: they reach the other side one by one as a UART would
  // deliver them, and the write completes after the last one, measured from
  // the first byte; a write cut by its time-out never sends the rest.
  virtual LineResult Write(const std::uint8_t* data, std::uint32_t n, std::uint32_t waitMs, std::uint32_t& written) = 0;
  // Bytes waiting in the driver's input queue; never waits.
  virtual LineResult InQueue(std::uint32_t& count) = 0;
  // The open device is a pseudo-terminal (writes then take their wire time
  // in the line itself, see Write).
  virtual bool IsPseudoTerminal() const { return false; }
};

// How long a write of n bytes may stay pending: the caller's pending-operation
// wait, or the write's own total time-out (multiplier x n + constant) when
// that is longer. A block whose wire time exceeds the pending wait would
// otherwise be cut however well the other side takes it; the write time-out,
// which the ports set above the wire time, still bounds it.
inline std::uint32_t WriteWaitMs(const CommTimeouts& t, std::uint32_t n, std::uint32_t waitMs) {
  const std::uint64_t total = static_cast<std::uint64_t>(t.WriteTotalTimeoutMultiplier) * n + t.WriteTotalTimeoutConstant;
  const std::uint64_t wait = total > waitMs ? total : waitMs;
  return static_cast<std::uint32_t>(wait < MAXDWORD - 1 ? wait : MAXDWORD - 1);
}

// The same bound for every read and write: each interval, and each total as
// ms plus 1 ms a byte.
inline CommTimeouts FixedTimeouts(std::uint32_t ms) {
  CommTimeouts t;
  t.ReadIntervalTimeout = ms;
  t.ReadTotalTimeoutMultiplier = 1;
  t.ReadTotalTimeoutConstant = ms;
  t.WriteTotalTimeoutMultiplier = 1;
  t.WriteTotalTimeoutConstant = ms;
  return t;
}

// Milliseconds of one byte on the wire (ten bits) plus one: the time-out
// multiplier per byte of both ports. A rate of 0 or below would divide by
// zero and gets the smallest multiplier.
inline std::uint32_t ByteTimeoutMultiplier(int baud) {
  if (baud <= 0) return 1;
  const std::uint32_t m = static_cast<std::uint32_t>(10000.0 / static_cast<double>(baud) + 1.0);
  return m == 0 ? 1 : m;
}

// The ports' time-outs at a rate: reads bounded by the interval and by m a
// byte plus the constant, or (reads off) returning at once with what is
// there; writes bounded by m a byte plus their constant.
inline CommTimeouts RateTimeouts(bool readsOn, std::uint32_t m, std::uint32_t interval, std::uint32_t readConstant,
                                 std::uint32_t writeConstant) {
  CommTimeouts t;
  if (readsOn) {
    t.ReadIntervalTimeout = interval;
    t.ReadTotalTimeoutMultiplier = m;
    t.ReadTotalTimeoutConstant = readConstant;
  } else {
    t.ReadIntervalTimeout = MAXDWORD;
    t.ReadTotalTimeoutMultiplier = 0;
    t.ReadTotalTimeoutConstant = 0;
  }
  t.WriteTotalTimeoutMultiplier = m;
  t.WriteTotalTimeoutConstant = writeConstant;
  return t;
}

// Wire time of one character in nanoseconds: start bit, data bits, the parity
// bit when there is one, and the stop bits (stopBits 0 one, 1 one and a half, 2 two).
std::uint64_t CharacterTimeNs(const LineSettings& settings);

// The device at path is the terminal side of a pseudo-terminal pair.
bool IsPseudoTerminalPath(const std::string& path);

}  // namespace platform
