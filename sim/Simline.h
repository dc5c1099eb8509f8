#pragma once
// The motor's end of the line, shared by every role of the simulated motor:
// the pseudo-terminal, the pace of what the motor says, the pauses it sees in
// what the program says, and the byte log of both directions.
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <vector>

#include "platform/Pty.h"
#include "sim/Simmotor.h"

namespace sim {

constexpr std::uint64_t kNsPerMs = 1000000u;
constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

// Clock time in nanoseconds: fine enough to pace a byte at 921600 baud.
std::uint64_t NowNs();
inline std::uint32_t ToMs(std::uint64_t ns) { return static_cast<std::uint32_t>(ns / kNsPerMs); }
inline std::uint64_t MsToNs(std::uint32_t ms) { return static_cast<std::uint64_t>(ms) * kNsPerMs; }
// One byte on the line: start bit, 8 data bits, stop bit.
std::uint64_t ByteNs(int rate);

class MotorLine {
 public:
  // A byte taken from the program, with the pause the motor saw before it.
  using Hear = std::function<void(std::uint8_t b, int senderRate, std::uint64_t t, std::uint64_t quietNs)>;

  platform::PseudoTerminal& Port() { return port_; }
  const platform::PseudoTerminal& Port() const { return port_; }

  // Starts a new look at the line (after Start): nothing seen quiet yet.
  void Restart(std::uint64_t now);

  // ---- Receive ----
  // Takes what the program has written and hands each byte to hear, with
  // the program's rate at the time it was sent.
  void Service(std::uint64_t now, const Hear& hear);
  // The last look that found nothing from the program: what it hands to
  // hear now arrived after this.
  std::uint64_t LastEmptyLookNs() const { return lastEmptyLookNs_; }

  // ---- Transmit ----
  // Queues bytes the motor speaks at motorBaud, not before notBeforeNs.
  void Queue(const Bytes& bytes, int motorBaud, std::uint64_t notBeforeNs);
  // Queues bytes due at atNs ahead of everything queued for later, at the
  // end of what is due by then: a reply the line held back, which does not
  // wait behind what the motor said meanwhile.
  void QueueAhead(const Bytes& bytes, int motorBaud, std::uint64_t atNs);
  // Queues a step the motor takes once everything queued before it is out.
  void QueueAction(int motorBaud, std::uint64_t atNs, std::function<void(std::uint64_t)> action);
  bool TxEmpty() const { return tx_.empty(); }
  // When the next queued item is due at the program's rate; kNever when none.
  std::uint64_t NextTxDue(int rate) const;
  // Puts the next item on the line (or takes its step).
  void PopTx(int rate);
  // Writes what has been put on the line to the program's side.
  void Flush();
  // The line has gone away: nothing more is said or heard. (The pair's
  // number stays taken while the motor lives: a program that opens the same
  // path again must find nothing there, not another test's motor.)
  void Drop();

  // ---- Records ----
  void AddLog(const ByteRecord& r);
  std::vector<ByteRecord>& LogRecords() { return log_; }
  const std::vector<ByteRecord>& LogRecords() const { return log_; }
  std::size_t bytesSent = 0;
  std::size_t bytesHeard = 0;

 private:
  struct TxItem {
    std::uint8_t byte = 0;
    int motorBaud = 0;  // the rate the motor speaks it at
    std::uint64_t notBeforeNs = 0;
    std::function<void(std::uint64_t)> action;
  };
  std::uint64_t TxStart(const TxItem& it) const;
  void LookedEmpty(std::uint64_t now);

  platform::PseudoTerminal port_;

  bool lineQuiet_ = true;
  std::uint64_t quietSinceNs_ = 0;
  std::uint64_t lastEmptyLookNs_ = 0;
  std::uint8_t rxBuffer_[4096] = {};

  std::deque<TxItem> tx_;
  std::uint64_t txFreeNs_ = 0;
  Bytes outBuffer_;
  std::vector<std::size_t> outLogIndex_;

  std::vector<ByteRecord> log_;
};

}  // namespace sim
