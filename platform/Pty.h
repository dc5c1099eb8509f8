#pragma once
// A pseudo-terminal pair for the simulated motor and the tests: the master
// side plays the motor, the slave path stands in for a COM port.
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

class PseudoTerminal {
 public:
  PseudoTerminal() = default;
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  // Creates the pair, puts it in raw mode and keeps a descriptor of our own
  // on the slave side, so the program may close and reopen its port at will.
  bool Create();
  void Close();
  bool IsOpen() const { return master_ >= 0; }
  const std::string& SlavePath() const { return slavePath_; }

  // Reads what has arrived, waiting at most timeoutMs clock milliseconds for
  // the first byte: the count, 0 on time-out, -1 on failure.
  int Read(std::uint8_t* buffer, std::size_t n, std::uint32_t timeoutMs);
  // Writes all bytes (bounded); the count written, -1 on failure.
  int Write(const std::uint8_t* data, std::size_t n);
  // The baud rate the program set on its side of the line (0 if unknown).
  std::uint32_t LineBaud() const;
  // Bytes written by us that the other side has not read yet.
  int PendingOutput() const;
  // Discards what either side has not read yet.
  void Flush();

 private:
  int master_ = -1;
  int slaveKeep_ = -1;
  std::string slavePath_;
};

// Maps a baud constant of the line to a rate and back; 0 when unknown.
std::uint32_t BaudFromSpeedCode(std::uint32_t code);

}  // namespace platform
