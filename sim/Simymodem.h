#pragma once
// The simulated bootloader's YMODEM receiver: block 0 with the file name and
// size, 128- and 1024-byte data blocks checked for number, complement and
// CRC-16/XMODEM, EOT, and the empty closing block. Answers as the ARM and
// FPGA bootloaders do (ACK to each), or as a standard receiver does.
#include <functional>

#include "sim/Simcore.h"

namespace sim {

class YmodemRole final : public MotorRole {
 public:
  // Bytes that cannot be YMODEM end the reception and go to the bootloader.
  YmodemRole(MotorCore& core, MotorRole& bootloader) : m_(core), bootloader_(bootloader) {}

  using Done = std::function<void(const ReceivedImage&, std::uint64_t)>;
  // The motor listens for an image at its present rate; done follows the
  // acknowledge of the closing block.
  void Begin(std::uint8_t command, std::uint64_t t, Done done);

  void Hear(std::uint8_t b, std::uint64_t t, std::uint64_t quietNs) override;
  // Only a block under way is lost; the reception goes on.
  void Reset() override { pending_.clear(); }
  void Tick(std::uint64_t now) override;

 private:
  enum class Stage { Idle, Header, Data, Closing };
  void OnMessage(std::uint64_t t);
  void OnBlock(std::uint8_t number, const Bytes& data, std::uint64_t t);
  void OnEot(std::uint64_t t);
  void Answer(const Bytes& bytes, std::uint64_t t);
  // Back to frames at the same rate; the image stays as far as it came.
  void GiveUp(std::uint64_t t);
  ReceivedImage& Current() { return m_.images[index_]; }

  MotorCore& m_;
  MotorRole& bootloader_;
  Done done_;
  Stage stage_ = Stage::Idle;
  std::size_t index_ = 0;
  Bytes pending_;
  std::size_t expectedLength_ = 0;
  std::uint8_t nextNumber_ = 1;
  int eots_ = 0;
  std::uint64_t lastHeardNs_ = 0;
};

}  // namespace sim
