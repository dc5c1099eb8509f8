#pragma once
// Index arithmetic of the byte rings of both serial ports: the bytes of a
// ring are at head, head + 1, ... head + count - 1, each modulo its size, and
// appends never make the count reach the size.
#include <cstdint>
#include <cstring>
#include <vector>

// Slot of the byte `offset` places after head.
inline unsigned RingSlot(unsigned head, unsigned offset, unsigned size) {
  return size == 0 ? 0 : static_cast<unsigned>((static_cast<std::uint64_t>(head) + offset) % size);
}

// True when appending n more bytes to count would fill the ring.
inline bool RingWouldFill(unsigned count, std::uint64_t n, unsigned size) {
  return static_cast<std::uint64_t>(count) + n >= size;
}

// The byte ring both serial ports stage their input and output in. Callers
// check Count() before Take() and WouldFill() before Put(): the ports turn a
// refusal into their own error texts.
class ByteRing {
 public:
  explicit ByteRing(unsigned size) : bytes_(size, 0) {}

  unsigned Size() const { return static_cast<unsigned>(bytes_.size()); }
  unsigned Count() const { return count_; }
  unsigned Head() const { return head_; }
  bool WouldFill(std::uint64_t n) const { return RingWouldFill(count_, n, Size()); }

  void Put(std::uint8_t value) {
    bytes_[RingSlot(head_, count_, Size())] = value;
    ++count_;
  }
  std::uint8_t Take() {
    const std::uint8_t value = bytes_[head_];
    head_ = RingSlot(head_, 1, Size());
    --count_;
    return value;
  }
  // Moves every held byte into out (room for Count() bytes) and empties the ring.
  void TakeAll(std::uint8_t* out) {
    const unsigned n = count_;
    for (unsigned i = 0; i < n; ++i) out[i] = Take();
  }
  // Replaces the contents with len bytes from the start (len below Size()).
  void Load(const std::uint8_t* data, unsigned len) {
    if (len > 0 && data != nullptr) std::memcpy(bytes_.data(), data, len);
    head_ = 0;
    count_ = len;
  }
  // Forgets the held bytes where they are.
  void Clear() { count_ = 0; }
  // Passes over the held bytes: the head moves behind them.
  void Skip() {
    head_ = RingSlot(head_, count_, Size());
    count_ = 0;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  unsigned head_ = 0;
  unsigned count_ = 0;
};
