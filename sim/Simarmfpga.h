#pragma once
// The simulated motor's ARM and FPGA bootloader (booter type 7): the ARM
// preparation frame, the raw baud announcement and the ARM rates, the start
// of a YMODEM reception for the ARM image (BL_LOAD_ARM) and the FPGA image
// (BL_LOAD_EPP without data), the FPGA checksum it reports afterwards, and,
// once the application starts, the running firmware's programming of a MAX10
// FPGA as seen in its registers.
#include <array>
#include <cstdint>

#include "sim/Simbootloader.h"
#include "sim/Simcore.h"
#include "sim/Simymodem.h"

namespace sim {

class ArmFpgaRole final : public MotorRole {
 public:
  ArmFpgaRole(MotorCore& core, BootloaderRole& bootloader, YmodemRole& ymodem);
  // Watches the bootloader's bytes for the raw baud announcement.
  void Hear(std::uint8_t b, std::uint64_t t, std::uint64_t quietNs) override;
  void Reset() override { filled_ = 0; }
  // Moves the MAX10 programming registers on.
  void Tick(std::uint64_t now) override;

 private:
  bool Active() const { return m_.sc.bootloaderType == 7; }
  bool OnFrame(const Frame& f, std::uint64_t t);
  void OnImage(const ReceivedImage& image, std::uint64_t t);
  void StartProgramming(std::uint64_t t);

  MotorCore& m_;
  BootloaderRole& bootloader_;
  YmodemRole& ymodem_;
  std::array<std::uint8_t, 4> window_{};
  std::size_t filled_ = 0;
  std::uint64_t deafUntilNs_ = 0;
  // MAX10: an image waits for the application to program it.
  bool fpgaPending_ = false;
  std::uint16_t fpgaCrc_ = 0;
  bool programming_ = false;
  std::uint64_t programStartNs_ = 0;
  bool stall_ = false;
  bool mismatch_ = false;
};

}  // namespace sim
