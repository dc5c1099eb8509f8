#pragma once
// The console program's serial port: a COM port with receive and transmit
// rings on top of the platform's serial line, and the two error records that
// the port and the classic loader throw.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "serial/Tserr.h"
#include "serial/Ring.h"
#include "platform/SerialLine.h"

// Error record of the classic loader; same layout, no common base.
struct TErr {
  std::int32_t code = 0;
  char message[200] = {};
  TErr(int errorCode, const char* text);
  TErr(int errorCode, const std::string& text);
  const char* Message() const { return message; }
};

class TSerCom {
 public:
  TSerCom(int port, unsigned baudRate, unsigned bufferSize);
  TSerCom(const TSerCom&) = delete;
  TSerCom& operator=(const TSerCom&) = delete;
  virtual ~TSerCom();

  // Opening and line settings.
  void Open();
  void Close();
  void SetPort(int port);
  void SetParameters();
  void SetBaudRate(int baudRate);
  int GetBaudRate() const { return baudRate; }
  int GetPort() const { return port; }
  bool IsOpen() const { return isOpen; }
  void SetTimeouts(bool enable);
  void SetFixedTimeouts(unsigned ms);
  void SetTimeoutFactor(int factor);
  void SetInQueueSize(unsigned size);
  void SetByteMode(bool on);
  void SetWaitTimeout(unsigned ms) { waitTimeoutMs = ms; }

  // Transfer.
  void Receive(unsigned n);
  std::uint8_t ReadByte(int timeoutMs);
  std::uint8_t TakeByte();
  int PopByte();
  void PutByte(std::uint8_t value);
  void Send();
  void WriteBlock(const std::uint8_t* data, unsigned len);
  void Drain();
  unsigned InQueue();
  void Poll();
  void FlushInput();
  void ResetOverlapped() {}

  // Read-only views for tests and diagnostics.
  unsigned RxCount() const { return rxRing.Count(); }
  unsigned TxCount() const { return txRing.Count(); }
  unsigned RxHead() const { return rxRing.Head(); }
  // Most bytes one WriteBlock takes.
  unsigned StageLimit() const { return stageLimit; }
  platform::CommTimeouts CurrentTimeouts() const { return timeouts; }

 private:
  // Sets the line's time-outs and keeps them; a refusal is the port's error 1.
  void ApplyTimeouts(const platform::CommTimeouts& t);
  std::unique_ptr<platform::SerialLine> line;
  platform::LineSettings dcb{};  // settings as read from the driver at Open
  int port;
  int baudRate;
  int parity = 0;
  int stopBits = 0;
  int byteSize = 8;
  unsigned inQueueSize;
  unsigned stageLimit;
  unsigned waitTimeoutMs = 2000;
  unsigned bufferSize;
  ByteRing rxRing;
  ByteRing txRing;
  std::vector<std::uint8_t> rxScratch;
  int timeoutFactor = 1;
  bool byteMode = false;
  std::mutex lock;
  bool isOpen = false;
  platform::CommTimeouts timeouts{};
  std::vector<std::uint8_t> txStage;  // staging buffer of Send, kept to avoid a per-call allocation
};
