#include "serial/Tutil_library.h"

#include <cstring>

#include "platform/Clock.h"

namespace vault {

namespace {

constexpr int kOpenAttempts = 10;
constexpr std::uint32_t kOpenRetryPauseMs = 100;
// A byte read that failed at once (a line that hung up) must not turn the
// retry loop of ReadByte into a spin.
constexpr std::uint32_t kReadRetryPauseMs = 10;
constexpr std::uint32_t kDrainReadMs = 200;
// A line that never stops sending would hold Drain for ever.
constexpr std::uint32_t kDrainLimitMs = 500;
// Reads of bytes the driver already holds return at once; the bounds only
// keep a babbling line from holding DiscardInput.
constexpr unsigned kDiscardRounds = 64;
constexpr std::uint32_t kQuietLimitMs = 2000;
constexpr std::uint32_t kDiscardReadMs = 10;

}  // namespace

TSerCom::TSerCom(int portNumber, unsigned baud, unsigned size)
    : line(platform::SerialLine::Create()),
      port(portNumber),
      baudRate(static_cast<int>(baud)),
      inQueueSize(size),
      stageLimit(size),
      bufferSize(size),
      rxRing(size),
      txRing(size) {}

TSerCom::~TSerCom() { Close(); }

void TSerCom::OpenAttempt() {
  if (line->Open(port) != platform::LineResult::Ok) throw TSerErr(1, "Error opening port");
  if (line->SetupQueues(inQueueSize, inQueueSize) != platform::LineResult::Ok) {
    throw TSerErr(1, "Error opening port (buffer setup)");
  }
  platform::LineSettings current;
  if (line->GetSettings(current) != platform::LineResult::Ok) throw TSerErr(1, "Error opening port (DCB Get)");
  dcb = current;
  SetParameters();
}

void TSerCom::Open() {
  if (isOpen) line->Close();
  isOpen = false;
  OpenAttempts();
}

void TSerCom::OpenAttempts() {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    try {
      OpenAttempt();
      isOpen = true;
      platform::Sleep(10);
      rxRing.Clear();
      txRing.Clear();
      return;
    } catch (...) {
      // A half-opened device would keep its lock and refuse the next attempt.
      line->Close();
    }
    platform::Sleep(kOpenRetryPauseMs);
  }
  throw TSerErr(1, "Error opening port after several retries...");
}

void TSerCom::Close() {
  // The line drops its descriptor for good: I/O after this fails with the
  // port's errors and never reaches another file.
  if (line) line->Close();
  isOpen = false;
}

void TSerCom::SetPort(int newPort) {
  if (isOpen) {
    line->Close();
    isOpen = false;
    port = newPort;
    Open();
    return;
  }
  isOpen = false;
  port = newPort;
}

void TSerCom::SwitchPort(int newPort) {
  if (!isOpen) {
    SetPort(newPort);
    return;
  }
  std::unique_ptr<platform::SerialLine> current = std::move(line);
  const platform::LineSettings currentDcb = dcb;
  const platform::CommTimeouts currentTimeouts = timeouts;
  const int currentPort = port;
  line = platform::SerialLine::Create();
  port = newPort;
  isOpen = false;
  try {
    OpenAttempts();
  } catch (...) {
    line = std::move(current);
    dcb = currentDcb;
    timeouts = currentTimeouts;
    port = currentPort;
    isOpen = true;
    throw;
  }
  current->Close();
}

void TSerCom::SetParameters() {
  // RTS handling and the rest stay as the driver had them.
  dcb.baudRate = static_cast<std::uint32_t>(baudRate);
  dcb.parity = parity;
  dcb.stopBits = stopBits;
  dcb.byteSize = byteSize;
  if (line->SetSettings(dcb) != platform::LineResult::Ok) {
    throw TSerErr(1, "Error setting port parameters (SetCommState)");
  }
  platform::CommTimeouts t;
  t.ReadIntervalTimeout = 200;
  t.ReadTotalTimeoutMultiplier = 100;
  t.ReadTotalTimeoutConstant = 200;
  t.WriteTotalTimeoutMultiplier = 100;
  t.WriteTotalTimeoutConstant = 100;
  ApplyTimeouts(t);
}

void TSerCom::SetBaudRate(int newBaudRate) {
  baudRate = newBaudRate;
  if (isOpen) SetParameters();
}

void TSerCom::SetTimeouts(bool enable) {
  ApplyTimeouts(platform::RateTimeouts(enable, platform::ByteTimeoutMultiplier(baudRate), 300, 400, 400));
}

void TSerCom::ApplyTimeouts(const platform::CommTimeouts& t) {
  if (line->SetTimeouts(t) != platform::LineResult::Ok) {
    throw TSerErr(1, "Error setting port parameters (SetCommTimeouts)");
  }
  timeouts = t;
}

void TSerCom::SetFixedTimeouts(unsigned ms) { ApplyTimeouts(platform::FixedTimeouts(ms)); }

void TSerCom::Receive(unsigned n) {
  if (rxRing.Count() >= n) return;
  const unsigned want = n - rxRing.Count();
  // Checked before the read, so that no byte is taken off the line only to be dropped.
  if (rxRing.WouldFill(want)) throw TSerErr(3, "Error buffer overflow sending");
  std::vector<std::uint8_t> landing(want, 0);
  std::uint32_t got = 0;
  if (line->Read(landing.data(), want, waitTimeoutMs, got) != platform::LineResult::Ok) {
    throw TSerErr(3, "Error receiving data");
  }
  // A read that ends short has run out of time: its bytes are dropped.
  if (got != want) throw TSerErr(3, "Error no data");
  for (unsigned i = 0; i < want; ++i) {
    rxRing.Put(landing[i]);
  }
}

std::uint8_t TSerCom::ReadByte(unsigned timeoutMs) {
  if (rxRing.Count() == 0) {
    const std::uint32_t start = platform::GetTickCount();
    if (timeoutMs == 0) throw TSerErr(3, "No Data");
    for (;;) {
      try {
        Receive(1);
        break;
      } catch (...) {
      }
      if (platform::GetTickCount() - start >= timeoutMs) throw TSerErr(3, "No Data");
      platform::Sleep(kReadRetryPauseMs);
    }
  }
  return TakeByte();
}

std::uint8_t TSerCom::TakeByte() {
  if (rxRing.Count() == 0) throw TSerErr(3, "No Data");
  return rxRing.Take();
}

void TSerCom::PutByte(std::uint8_t value) {
  if (txRing.WouldFill(1)) throw TSerErr(3, "Output buffer overflow");
  txRing.Put(value);
}

void TSerCom::Send() {
  if (txRing.Count() == 0) return;
  const unsigned count = txRing.Count();
  // Emptied on failure too: the head has already moved past these bytes, and
  // sending them again later would put a stale frame on the line.
  std::vector<std::uint8_t> stage(count);
  txRing.TakeAll(stage.data());
  // A classic block at a slow update rate lasts longer on the wire than the
  // pending wait (16 KiB at 9600 baud: 17 s); its own write time-out bounds it.
  std::uint32_t written = 0;
  const platform::LineResult result =
      line->Write(stage.data(), count, platform::WriteWaitMs(timeouts, count, waitTimeoutMs), written);
  if (result != platform::LineResult::Ok || written != count) throw TSerErr(3, "Error sending data");
}

void TSerCom::WriteBlock(const std::uint8_t* data, unsigned len) {
  Send();
  // A longer block would be staged from wrapped ring contents.
  if (len > stageLimit || len > bufferSize) throw TSerErr(3, "Output buffer overflow");
  txRing.Load(data, len);
  Send();
}

void TSerCom::Drain() {
  rxRing.Clear();
  txRing.Clear();
  try {
    std::uint8_t buffer[100];
    const std::uint32_t start = platform::GetTickCount();
    for (;;) {
      std::uint32_t got = 0;
      if (line->Read(buffer, sizeof(buffer), kDrainReadMs, got) != platform::LineResult::Ok) return;
      if (got != sizeof(buffer)) return;
      if (platform::GetTickCount() - start >= kDrainLimitMs) return;
    }
  } catch (...) {
  }
}

unsigned TSerCom::DiscardInput() {
  unsigned dropped = rxRing.Count();
  rxRing.Clear();
  if (!isOpen) return dropped;
  std::uint8_t buffer[256];
  // Bounded: a line that keeps bringing bytes cannot hold the caller.
  for (unsigned round = 0; round < kDiscardRounds; ++round) {
    std::uint32_t waiting = 0;
    if (line->InQueue(waiting) != platform::LineResult::Ok || waiting == 0) return dropped;
    std::uint32_t got = 0;
    const std::uint32_t n = waiting < sizeof(buffer) ? waiting : static_cast<std::uint32_t>(sizeof(buffer));
    if (line->Read(buffer, n, kDiscardReadMs, got) != platform::LineResult::Ok || got == 0) return dropped;
    dropped += got;
  }
  return dropped;
}

void TSerCom::ReadUntilQuiet() {
  const std::uint32_t start = platform::GetTickCount();
  try {
    // A line that never falls quiet would hold the caller until the ring is
    // full, which at a slow rate takes minutes.
    while (platform::GetTickCount() - start < kQuietLimitMs) Receive(rxRing.Count() + 1);
  } catch (const TSerErr&) {
  }
}

}  // namespace vault
