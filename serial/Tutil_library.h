#pragma once
// The library's own serial port: leaner than the console program's, with open
// retries, fixed time-outs, a time limit on single-byte reads and a read until
// the line falls quiet. It throws the shared TSerErr.
#include <cstdint>
#include <memory>
#include <vector>

#include "serial/Tserr.h"
#include "serial/Ring.h"
#include "platform/SerialLine.h"

// The console program has a TSerCom of its own; the namespace keeps the two
// apart wherever both are seen.
namespace vault {

class TSerCom {
 public:
  TSerCom(int port, unsigned baudRate, unsigned bufferSize);
  TSerCom(const TSerCom&) = delete;
  TSerCom& operator=(const TSerCom&) = delete;
  ~TSerCom();

  // Up to ten attempts, 100 ms apart; TSerErr(1) when none succeeds.
  void Open();
  void Close();
  bool IsOpen() const { return isOpen; }
  void SetPort(int port);
  // Points an open port at another number only once that one is open: the
  // new line is opened (with Open's retries) while this one stays open and
  // in use, and only then is this one let go. When the new one cannot be
  // opened, TSerErr(1) leaves the port as it was: same number, same line,
  // still open. On a closed port, as SetPort.
  void SwitchPort(int port);
  void SetParameters();
  void SetBaudRate(int baudRate);
  void SetTimeouts(bool enable);
  void SetFixedTimeouts(unsigned ms);

  // Makes the receive ring hold at least n bytes, or raises.
  void Receive(unsigned n);
  // The oldest byte of the ring, reading the line only when the ring is
  // empty; "No Data" when nothing came within timeoutMs.
  std::uint8_t ReadByte(unsigned timeoutMs);
  std::uint8_t TakeByte();
  void PutByte(std::uint8_t value);
  void Send();
  void WriteBlock(const std::uint8_t* data, unsigned len);
  // Empties both rings' counts and reads away what the line brings; never raises.
  void Drain();
  // Receives until the line has been quiet for one read's time-out (or the
  // ring is full, or two seconds have passed); the bytes stay in the ring.
  void ReadUntilQuiet();
  // Drops what the receive ring holds and what the driver has already
  // received, without waiting for more: a late reply to one request must not
  // be read as the answer to the next. Never raises. Returns how many bytes
  // it dropped, so that a caller can tell whether anything came unasked.
  unsigned DiscardInput();

  // Read-only views for tests and diagnostics.
  unsigned RxCount() const { return rxRing.Count(); }
  unsigned TxCount() const { return txRing.Count(); }
  int Port() const { return port; }
  int BaudRate() const { return baudRate; }
  platform::CommTimeouts CurrentTimeouts() const { return timeouts; }

 private:
  // Sets the line's time-outs and keeps them; a refusal is the port's error 1.
  void ApplyTimeouts(const platform::CommTimeouts& t);
  void OpenAttempt();
  // Open's attempts on `line`, which is closed.
  void OpenAttempts();

  std::unique_ptr<platform::SerialLine> line;
  platform::LineSettings dcb{};  // as read from the driver by the last open
  bool isOpen = false;
  int port;
  int baudRate;
  int parity = 0;
  int stopBits = 0;
  int byteSize = 8;
  unsigned inQueueSize;
  unsigned stageLimit;
  unsigned waitTimeoutMs = 10000;
  unsigned bufferSize;
  ByteRing rxRing;
  ByteRing txRing;
  platform::CommTimeouts timeouts{};
};

}  // namespace vault
