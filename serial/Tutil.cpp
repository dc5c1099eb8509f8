#include "serial/Tutil.h"

#include <algorithm>
#include <cstring>

#include "platform/Clock.h"

namespace {

// A store under the lock; a lock that cannot be taken leaves the value as it was.
template <typename T>
void StoreLocked(std::mutex& lock, T& field, T value) {
  try {
    std::lock_guard<std::mutex> guard(lock);
    field = value;
  } catch (...) {
  }
}

}  // namespace

TErr::TErr(int errorCode, const char* text) : code(errorCode) { CopyErrorText(message, text); }

TErr::TErr(int errorCode, const std::string& text) : code(errorCode) { CopyErrorText(message, text.c_str()); }

TSerCom::TSerCom(int portNumber, unsigned baud, unsigned size)
    : line(platform::SerialLine::Create()),
      port(portNumber),
      baudRate(static_cast<int>(baud)),
      inQueueSize(size),
      stageLimit(size),
      bufferSize(size),
      rxRing(size),
      txRing(size),
      rxScratch(static_cast<std::size_t>(size) + 1, 0),
      txStage(size, 0) {
  SetTimeoutFactor(1);
}

TSerCom::~TSerCom() { Close(); }

void TSerCom::Open() {
  Close();
  if (port > 256) throw TSerErr(1, "Invalid port number");
  if (line->IsOpen()) line->Close();
  if (line->Open(port) != platform::LineResult::Ok) throw TSerErr(1, "Error opening port");
  try {
    if (line->SetupQueues(inQueueSize, inQueueSize) != platform::LineResult::Ok) {
      throw TSerErr(1, "Error opening port (buffer setup)");
    }
    platform::LineSettings current;
    if (line->GetSettings(current) != platform::LineResult::Ok) throw TSerErr(1, "Error opening port (DCB Get)");
    dcb = current;
    SetParameters();
  } catch (...) {
    // A half-opened device would keep its lock and refuse the next Open.
    line->Close();
    throw;
  }
  isOpen = true;
  platform::Sleep(10);
  rxRing.Clear();
  txRing.Clear();
}

void TSerCom::Close() {
  if (!isOpen || !line) return;
  try {
    if (line->Close()) {
      isOpen = false;
      platform::Sleep(10);
    }
  } catch (...) {
    isOpen = false;
  }
}

void TSerCom::SetPort(int newPort) {
  const bool wasOpen = isOpen;
  Close();
  StoreLocked(lock, port, newPort);
  if (wasOpen) Open();
}

void TSerCom::SetParameters() {
  dcb.baudRate = static_cast<std::uint32_t>(baudRate);
  dcb.parity = parity;
  dcb.stopBits = stopBits;
  dcb.byteSize = byteSize;
  dcb.rtsToggle = true;
  const platform::LineResult result = line->SetSettings(dcb);
  if (result == platform::LineResult::InvalidParameter) {
    // The line is left at 19200 so that it stays usable; the refused rate
    // stays in baudRate for the caller to report.
    dcb.baudRate = 19200;
    (void)line->SetSettings(dcb);
    const std::string text = "Unsupported baud rate " + std::to_string(baudRate);
    throw TSerErr(2, text.c_str());
  }
  if (result != platform::LineResult::Ok) throw TSerErr(1, "Error setting port parameters (SetCommState)");
  SetTimeouts(true);
}

void TSerCom::SetBaudRate(int newBaudRate) {
  StoreLocked(lock, baudRate, newBaudRate);
  if (isOpen) SetParameters();
}

void TSerCom::SetTimeouts(bool enable) {
  const std::int64_t f = timeoutFactor;
  ApplyTimeouts(platform::RateTimeouts(enable, platform::ByteTimeoutMultiplier(baudRate),
                                       static_cast<std::uint32_t>(200 * f), static_cast<std::uint32_t>(200 * f),
                                       static_cast<std::uint32_t>(100 * f)));
}

void TSerCom::ApplyTimeouts(const platform::CommTimeouts& t) {
  if (line->SetTimeouts(t) != platform::LineResult::Ok) {
    throw TSerErr(1, "Error setting port parameters (SetCommTimeouts)");
  }
  timeouts = t;
}

void TSerCom::SetFixedTimeouts(unsigned ms) { ApplyTimeouts(platform::FixedTimeouts(ms)); }

void TSerCom::SetTimeoutFactor(int factor) { StoreLocked(lock, timeoutFactor, factor); }

void TSerCom::SetInQueueSize(unsigned size) { StoreLocked(lock, inQueueSize, size); }

void TSerCom::SetByteMode(bool on) { StoreLocked(lock, byteMode, on); }

void TSerCom::Receive(unsigned n) {
  if (rxRing.Count() >= n) return;
  const unsigned want = n - rxRing.Count();
  if (want > rxScratch.size()) throw TSerErr(3, "Error buffer overflow sending");
  try {
    std::uint32_t got = 0;
    const platform::LineResult result = line->Read(rxScratch.data(), want, waitTimeoutMs, got);
    // A read that ends short has run out of time: its bytes are dropped and
    // the ring stays as it was.
    if (result != platform::LineResult::Ok || got != want) throw TSerErr(3, "Error recving data");
    if (rxRing.WouldFill(want)) throw TSerErr(3, "Error buffer overflow sending");
    for (unsigned i = 0; i < want; ++i) {
      rxRing.Put(rxScratch[i]);
    }
  } catch (const TSerErr&) {
    throw;
  } catch (...) {
    throw TSerErr(3, "Error recving data");
  }
}

std::uint8_t TSerCom::ReadByte(int) {
  Receive(1);
  return TakeByte();
}

std::uint8_t TSerCom::TakeByte() {
  if (rxRing.Count() == 0) throw TSerErr(3, "No Data");
  return rxRing.Take();
}

int TSerCom::PopByte() {
  if (rxRing.Count() == 0) return -1;
  return TakeByte();
}

void TSerCom::PutByte(std::uint8_t value) {
  if (txRing.WouldFill(1)) throw TSerErr(3, "Output buffer overflow");
  txRing.Put(value);
}

void TSerCom::Send() {
  if (txRing.Count() == 0) return;
  const unsigned count = txRing.Count();
  bool ok = false;
  try {
    if (txStage.size() < count) txStage.resize(count);
    txRing.TakeAll(txStage.data());
    if (byteMode) {
      unsigned done = 0;
      for (unsigned i = 0; i < count; ++i) {
        platform::Sleep(1);
        std::uint32_t written = 0;
        const platform::LineResult result = line->Write(&txStage[i], 1, waitTimeoutMs, written);
        if (result != platform::LineResult::Ok || written != 1) break;
        ++done;
      }
      ok = done == count;
    } else {
      // A block whose wire time exceeds the pending-operation wait (4 KiB at
      // 19200 baud lasts 2.1 s) would fail however well the motor takes it,
      // after the flash has been erased: the block's own write time-out
      // (multiplier x bytes + constant, always above its wire time) bounds it.
      const std::uint32_t wait = platform::WriteWaitMs(timeouts, count, waitTimeoutMs);
      std::uint32_t written = 0;
      const platform::LineResult result = line->Write(txStage.data(), count, wait, written);
      ok = result == platform::LineResult::Ok && written == count;
    }
  } catch (...) {
    ok = false;
  }
  // Emptied on failure too: the head has already moved past these bytes, and
  // sending them again later would put a stale frame on the line.
  txRing.Clear();
  if (!ok) throw TSerErr(3, "Error sending data");
}

void TSerCom::WriteBlock(const std::uint8_t* data, unsigned len) {
  Send();
  // A longer block would be staged from wrapped ring contents.
  if (len > stageLimit || len > bufferSize) throw TSerErr(3, "Output buffer overflow");
  txRing.Load(data, len);
  Send();
}

void TSerCom::Drain() {
  try {
    std::uint8_t buffer[100];
    const std::uint32_t start = platform::GetTickCount();
    for (;;) {
      std::uint32_t got = 0;
      if (line->Read(buffer, sizeof(buffer), waitTimeoutMs, got) != platform::LineResult::Ok) return;
      if (got != sizeof(buffer)) return;
      if (platform::GetTickCount() - start >= 500) return;
    }
  } catch (...) {
  }
}

unsigned TSerCom::InQueue() {
  std::uint32_t count = 0;
  if (line->InQueue(count) != platform::LineResult::Ok) throw TSerErr(3, "Error reading port");
  return count;
}

void TSerCom::Poll() { Receive(InQueue()); }

void TSerCom::FlushInput() {
  // Everything the driver holds goes, not only what exceeds the ring's count:
  // stale bytes left in the driver would be taken for the next reply.
  const std::uint32_t start = platform::GetTickCount();
  for (;;) {
    const unsigned queued = InQueue();
    if (queued == 0) break;
    const std::uint32_t chunk = static_cast<std::uint32_t>(std::min<std::size_t>(queued, rxScratch.size()));
    std::uint32_t got = 0;
    if (line->Read(rxScratch.data(), chunk, waitTimeoutMs, got) != platform::LineResult::Ok) {
      throw TSerErr(3, "Error recving data");
    }
    // A line that never falls silent has no "everything": stop after the wait limit.
    if (platform::GetTickCount() - start >= waitTimeoutMs) break;
  }
  rxRing.Skip();
}
