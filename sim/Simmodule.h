#pragma once
// The simulated motor's module processor (booter type 8), reached through the
// running firmware: its registers (25 busy, 35 needs the reset sequence, 51
// the reset's progress, 24 its command register, 162 the update's result)
// and its data frames (0x5A the information record, 0x5B firmware, 128 data
// bytes each with a sequence number per block). It hears every byte before
// the firmware does, so that a register it computes is up to date when the
// firmware answers a read of it.
#include <cstdint>
#include <vector>

#include "sim/Simcore.h"
#include "sim/Simprotocol.h"

namespace sim {

class ModuleRole final : public MotorRole {
 public:
  explicit ModuleRole(MotorCore& core);
  void Hear(std::uint8_t b, std::uint64_t t, std::uint64_t quietNs) override;
  void Reset() override { telegrams_.Reset(); }

  // What the module received (read under the motor's lock).
  std::vector<Bytes> blocks;  // firmware blocks, 128 bytes per frame
  Bytes info;                 // data of the last information frame

 private:
  enum class ResetState { Idle, Armed, Running, Done };

  bool Active() const { return m_.sc.bootloaderType == 8; }
  void OnTelegram(const Telegram& tg, std::uint64_t t);
  void BeforeRead(int reg, std::uint64_t t);
  void OnWrite(int reg, std::uint32_t value, std::uint64_t t);
  void OnFrame(const Telegram& tg, std::uint64_t t);
  void SetRegister(int reg, std::uint32_t value) { m_.regs[reg] = MotorCore::Register{value, 4}; }
  std::uint32_t RegisterValue(int reg) const;

  MotorCore& m_;
  TelegramParser telegrams_;
  ResetState reset_ = ResetState::Idle;
  std::uint64_t resetStartNs_ = 0;
  int repeatsLeft_ = 0;
  bool transferOpen_ = false;
  int lastSeq_ = -1;
  bool sequenceError_ = false;
};

}  // namespace sim
