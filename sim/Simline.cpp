#include "sim/Simline.h"

#include <algorithm>

#include "platform/Clock.h"

namespace sim {

namespace {

constexpr std::size_t kLogLimit = 4u * 1024u * 1024u;  // bytes logged; later ones are still handled

// What a receiver at another rate makes of a byte: never the byte itself, and
// (unlike any XOR) it does not keep a field and its complement matching.
std::uint8_t Garble(std::uint8_t b) { return static_cast<std::uint8_t>(b * 3u + 7u); }

}  // namespace

std::uint64_t NowNs() { return platform::GetTickCount64() * kNsPerMs; }

std::uint64_t ByteNs(int rate) {
  const std::uint64_t r = rate > 0 ? static_cast<std::uint64_t>(rate) : 9600u;
  return 10000000000ull / r;
}

void MotorLine::Restart(std::uint64_t now) {
  lineQuiet_ = true;
  quietSinceNs_ = lastEmptyLookNs_ = now;
}

// Takes the program's bytes as soon as they are there: the program's line
// hands them over at the wire's pace, so they are heard when they arrive,
// and what the program believes sent has reached the motor.
//
// A pause counts only as long as the motor has seen it: from the look that
// found the line empty to the last look that still found it empty. So a
// motor that is slow to look (a loaded machine) never splits one burst of
// the program's bytes into two. Nor does a program that is slow to write:
// its line sends what fell due meanwhile at once, and on the wire those
// bytes filled the spell, so only what their wire time leaves of it counts.
//
// The rate a byte was sent at is the program's line rate at that moment,
// which the motor can only read afterwards. The program changes its rate
// between writes, never during one: so the bytes that wait at a moment when
// the rate reads the same just before and just after were sent at that rate.
// (Only a motor slower to read than the program's pause between a write and
// a rate change takes the write's last bytes at the new rate.)
void MotorLine::Service(std::uint64_t now, const Hear& hear) {
  for (int round = 0; round < 16; ++round) {
    int rate = 0;
    int waiting = 0;
    for (int look = 0; look < 8; ++look) {
      rate = port_.LineRate();
      waiting = port_.InQueue();
      if (port_.LineRate() == rate) break;
    }
    const int got =
        waiting > 0 ? port_.ReadSome(rxBuffer_, std::min(static_cast<std::size_t>(waiting), sizeof(rxBuffer_))) : 0;
    if (got <= 0) {
      LookedEmpty(now);
      return;
    }
    std::uint64_t quiet = lineQuiet_ ? lastEmptyLookNs_ - quietSinceNs_ : 0;
    const std::uint64_t lumpNs = static_cast<std::uint64_t>(got) * ByteNs(rate);
    quiet = quiet > lumpNs ? quiet - lumpNs : 0;
    lineQuiet_ = false;
    for (int i = 0; i < got; ++i) {
      hear(rxBuffer_[i], rate, now, quiet);
      quiet = 0;
    }
  }
}

void MotorLine::LookedEmpty(std::uint64_t now) {
  if (!lineQuiet_) {
    lineQuiet_ = true;
    quietSinceNs_ = now;
  }
  lastEmptyLookNs_ = now;
}

void MotorLine::Queue(const Bytes& bytes, int motorBaud, std::uint64_t notBeforeNs) {
  for (std::uint8_t b : bytes) tx_.push_back(TxItem{b, motorBaud, notBeforeNs, nullptr});
}

void MotorLine::QueueAhead(const Bytes& bytes, int motorBaud, std::uint64_t atNs) {
  // The bytes of one reply share their time, so this never splits one.
  auto at = std::find_if(tx_.begin(), tx_.end(), [&](const TxItem& it) { return it.notBeforeNs > atNs; });
  for (std::uint8_t b : bytes) {
    at = tx_.insert(at, TxItem{b, motorBaud, atNs, nullptr});
    ++at;
  }
}

void MotorLine::QueueAction(int motorBaud, std::uint64_t atNs, std::function<void(std::uint64_t)> action) {
  tx_.push_back(TxItem{0, motorBaud, atNs, std::move(action)});
}

std::uint64_t MotorLine::TxStart(const TxItem& it) const { return std::max(txFreeNs_, it.notBeforeNs); }

std::uint64_t MotorLine::NextTxDue(int rate) const {
  if (tx_.empty()) return kNever;
  const TxItem& it = tx_.front();
  return it.action ? TxStart(it) : TxStart(it) + ByteNs(rate);
}

void MotorLine::PopTx(int rate) {
  TxItem it = std::move(tx_.front());
  tx_.pop_front();
  const std::uint64_t start = TxStart(it);
  if (it.action) {
    it.action(start);
    return;
  }
  const std::uint64_t end = start + ByteNs(rate);
  txFreeNs_ = end;
  const bool garbage = rate != it.motorBaud;
  outBuffer_.push_back(garbage ? Garble(it.byte) : it.byte);
  outLogIndex_.push_back(log_.size());
  AddLog(ByteRecord{ToMs(end), Direction::ToProgram, it.byte, garbage, rate});
  ++bytesSent;
}

void MotorLine::Flush() {
  if (outBuffer_.empty()) return;
  int written = port_.WriteSome(outBuffer_.data(), outBuffer_.size());
  if (written < 0) written = 0;
  // What the program's side could not take is lost, as in a receiver overrun.
  for (std::size_t i = static_cast<std::size_t>(written); i < outLogIndex_.size(); ++i) {
    if (outLogIndex_[i] < log_.size()) log_[outLogIndex_[i]].garbage = true;
  }
  outBuffer_.clear();
  outLogIndex_.clear();
}

void MotorLine::Drop() {
  port_.HangUp();
  tx_.clear();
}

void MotorLine::AddLog(const ByteRecord& r) {
  if (log_.size() < kLogLimit) log_.push_back(r);
}

}  // namespace sim
