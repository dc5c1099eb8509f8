#pragma once
// The flash work of the simulated classic bootloader: erase areas, the block
// writes of every booter type with their length fields and check words, the
// link test of booter type 0, the header check of booter type 1's first
// block, and EPP data. A write header is followed by raw payload bytes, which
// the bootloader takes here instead of parsing them as frames. The update
// library's jobs erase with a two-byte form that names a sector.
#include <cstdint>
#include <functional>
#include <vector>

#include "sim/Simcore.h"
#include "sim/Simprotocol.h"

namespace sim {

class FlashWork {
 public:
  // reply sends a reply frame (with the frame faults of the bootloader).
  using Reply = std::function<void(std::uint8_t first, const Bytes& data, std::uint64_t t)>;
  FlashWork(MotorCore& core, Reply reply) : m_(core), reply_(std::move(reply)) {}

  // Handles BL_ERASE, BL_WRITE_BLOCK and the header form of BL_LOAD_EPP;
  // false for any other frame.
  bool HandleFrame(const Frame& f, std::uint64_t t);
  // A write's payload is on its way: every byte goes to Feed.
  bool Receiving() const { return expected_ > 0; }
  // False when the byte came after the payload was given up: it is not part
  // of it and may begin a frame.
  bool Feed(std::uint8_t b, std::uint64_t t, std::uint64_t quietNs);
  // A half-received payload is dropped.
  void Reset();
  // Sends the erase ends held back out of turn once they are due.
  void Tick(std::uint64_t now);

 private:
  void Erase(std::uint8_t area, std::uint64_t t);
  // The two-byte form: a 16 KiB sector of the booter's own flash.
  void EraseSector(std::uint16_t sector, std::uint64_t t);
  void BeginWrite(bool epp, std::uint32_t address, std::size_t bytes, std::uint32_t recordLength, std::uint64_t t);
  void FinishWrite(std::uint64_t t);
  void Done(int status, std::uint64_t t);
  // The end of an erase with its status, due at t.
  void EraseEnd(std::uint8_t status, std::uint64_t t);

  MotorCore& m_;
  Reply reply_;
  // The write being received.
  bool epp_ = false;
  std::uint32_t address_ = 0;
  std::size_t expected_ = 0;  // payload (and check word) bytes still to come; 0: none
  std::uint32_t length_ = 0;  // payload bytes of the block
  Bytes data_;
  // Fault::PayloadBytesLost: payload bytes heard so far, and where the lost
  // stretch begins and how long it is (0: nothing lost).
  std::size_t heard_ = 0;
  std::size_t lostFrom_ = 0;
  std::size_t lostBytes_ = 0;
  // Fault::PayloadByteChanged: the payload byte that changes on the line.
  static constexpr std::size_t kNoChange = static_cast<std::size_t>(-1);
  static constexpr std::uint8_t kChangedBits = 0x01;
  std::size_t changeAt_ = kNoChange;
  // Erase ends held back out of turn: status and when each goes out.
  struct HeldEnd {
    std::uint8_t status;
    std::uint64_t dueNs;
  };
  std::vector<HeldEnd> heldEnds_;
};

}  // namespace sim
