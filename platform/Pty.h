#pragma once
// Pseudo-terminals for the simulated motor and the tests. PseudoTerminal is
// the master end of a new pair: it plays the device, and its slave path
// stands in for a COM port. RawLine is a peer that opens a line by path.
// Both share LineEnd: bounded and non-blocking I/O, the line's rate and its
// terminal flags. Every time bound is in clock milliseconds (platform/Clock.h).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The terminal flags a port class must get right: all false is a raw 8-bit
// line apart from localLine and receiver, which a raw line has on.
struct LineMode {
  bool echo = false;            // ECHO
  bool canonical = false;       // ICANON: line editing
  bool signals = false;         // ISIG: ^C and friends raise signals
  bool extended = false;        // IEXTEN
  bool xonXoffOutput = false;   // IXON: XON/XOFF from the peer stops our output
  bool xonXoffInput = false;    // IXOFF
  bool crToNl = false;          // ICRNL
  bool nlToCr = false;          // INLCR
  bool stripHighBit = false;    // ISTRIP
  bool postProcess = false;     // OPOST
  bool nlToCrNl = false;        // ONLCR
  bool localLine = false;       // CLOCAL: modem lines ignored
  bool receiver = false;        // CREAD
  bool rtsCts = false;          // CRTSCTS
};

// One end of a terminal line. The calls on a closed end fail (false, -1, 0
// or nothing read).
class LineEnd {
 public:
  LineEnd(const LineEnd&) = delete;
  LineEnd& operator=(const LineEnd&) = delete;

  bool IsOpen() const { return fd_ >= 0; }

  // The line's rate as a number, custom rates too; 0 when unknown.
  int LineRate() const;
  // Any rate above 0, custom ones too; true when the driver took it.
  bool SetLineRate(int baud);
  bool GetLineMode(LineMode& mode) const;
  bool SetLineMode(const LineMode& mode);

  // Never wait: the count taken (0 when nothing is there or no room), -1 on failure.
  int ReadSome(std::uint8_t* buffer, std::size_t n);
  int WriteSome(const std::uint8_t* data, std::size_t n);
  // Bytes that have arrived and not been read yet.
  int InQueue() const;
  // Waits at most timeoutMs for a byte to read; true when one is there.
  bool WaitReadable(std::uint32_t timeoutMs);

  // Writes every byte, waiting at most timeoutMs for room; true when all went.
  bool Write(std::span<const std::uint8_t> data, std::uint32_t timeoutMs = 5000);
  bool Write(std::string_view text, std::uint32_t timeoutMs = 5000);
  // Reads until n bytes are in, timeoutMs has passed or the line hung up.
  std::vector<std::uint8_t> Read(std::size_t n, std::uint32_t timeoutMs = 3000);
  // Everything that arrives until the line has been quiet for quietMs; gives
  // up on a line that never goes quiet after 10000 ms.
  std::vector<std::uint8_t> ReadUntilQuiet(std::uint32_t quietMs = 50);

 protected:
  LineEnd() = default;
  ~LineEnd() = default;
  // Raw 8-bit, no flow control, no translation, at baud.
  bool MakeRaw(int baud);
  void CloseFd();

  int fd_ = -1;
};

// The master end of a pseudo-terminal pair. It keeps a descriptor of its own
// on the slave side, so the program may close and reopen its port without
// the master seeing a hang-up. Termios calls on the master reach the slave.
class PseudoTerminal : public LineEnd {
 public:
  PseudoTerminal() = default;
  ~PseudoTerminal();

  // The slave starts raw at baud: a cooked slave would echo the device's
  // bytes back to it before the program has opened its port.
  bool Create(int baud = 9600);
  // The slave keeps what the kernel gives a new terminal (echo, line
  // editing, CR/LF translation, XON/XOFF, no CLOCAL, 38400 baud): for tests
  // that prove a port class sets the line up itself.
  bool CreateAsTerminal();
  // Closes both descriptors: the program's side sees a hang-up, as when a
  // device vanishes.
  void Close();
  // Closes the master only: the program's side sees a hang-up and the slave
  // path is gone, but the pair's number stays taken until Close, so that no
  // new pair (of this process or another) appears under the same name while
  // the program may still try to open it again.
  void HangUp();
  const std::string& SlavePath() const { return slavePath_; }

 private:
  bool Open(bool raw, int baud);

  int slaveKeep_ = -1;
  std::string slavePath_;
};

// A raw descriptor on a line, as a test (or any peer) opens the slave side
// itself: raw 8-bit, no flow control, a rate of its choice.
class RawLine : public LineEnd {
 public:
  RawLine() = default;
  ~RawLine();

  // Opens raw at baud and discards what the line held.
  bool Open(const std::string& path, int baud);
  void Close();
  // Discards what either direction holds.
  void Flush();
};

}  // namespace platform
