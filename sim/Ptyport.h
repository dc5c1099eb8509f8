#pragma once
// The simulated motor's end of the line: the master side of a pseudo-terminal,
// plus a descriptor of its own on the slave side so that the program can close
// and reopen its port without the master seeing a hang-up.
#include <cstddef>
#include <cstdint>
#include <string>

namespace sim {

class PtyPort {
 public:
  PtyPort() = default;
  ~PtyPort();
  PtyPort(const PtyPort&) = delete;
  PtyPort& operator=(const PtyPort&) = delete;

  // Creates the pair with the slave in raw 8-bit mode at initialBaud.
  bool Create(int initialBaud);
  void Close();
  bool IsOpen() const { return master_ >= 0; }
  const std::string& SlavePath() const { return slavePath_; }

  // The rate the program set on its side (the pair shares one termios); 0 when unknown.
  int LineRate() const;
  // Takes up to n bytes that the program wrote; never waits. -1 on failure.
  int ReadSome(std::uint8_t* buffer, std::size_t n);
  // Hands bytes to the program's side; never waits. The count taken, -1 on failure.
  int WriteSome(const std::uint8_t* data, std::size_t n);
  // Waits at most realMs real milliseconds for a byte from the program; true when one is there.
  bool WaitReadable(int realMs);
  // Bytes from the program that the motor has not taken yet.
  int PendingInput() const;

 private:
  int master_ = -1;
  int slaveKeep_ = -1;
  std::string slavePath_;
};

// A raw descriptor on a line, as a test (or any peer) opens the slave side
// itself: raw 8-bit, no flow control, a baud rate of its choice.
class RawLine {
 public:
  RawLine() = default;
  ~RawLine();
  RawLine(const RawLine&) = delete;
  RawLine& operator=(const RawLine&) = delete;

  bool Open(const std::string& path, int baud);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  // Any rate (custom ones too); true when the driver took it.
  bool SetBaud(int baud);
  int Baud() const;
  // Writes every byte (bounded wait for room); true when all were taken.
  bool Write(const std::uint8_t* data, std::size_t n);
  // Reads until n bytes are in or timeoutMs clock milliseconds have passed.
  std::size_t Read(std::uint8_t* buffer, std::size_t n, std::uint32_t timeoutMs);
  // Discards what either direction holds.
  void Flush();
  // Bytes waiting to be read; never waits.
  int InQueue() const;

 private:
  int fd_ = -1;
};

}  // namespace sim
