#pragma once
// The simulated motor's running firmware: register telegrams at its running
// rate, the knock and factory-default commands, the module command, and the
// command that makes it reset into its bootloader.
#include <cstddef>
#include <map>

#include "sim/Simcore.h"
#include "sim/Simprotocol.h"

namespace sim {

class FirmwareRole final : public MotorRole {
 public:
  explicit FirmwareRole(MotorCore& core) : m_(core) {}
  void Hear(std::uint8_t b, std::uint64_t t, std::uint64_t quietNs) override;
  void Reset() override { telegrams_.Reset(); }

 private:
  void OnTelegram(const Telegram& tg, std::uint64_t t);
  void HandleTelegram(const Telegram& tg, std::uint64_t t);
  void ReadReply(std::uint8_t reg, std::uint64_t t);
  // The read is one that the reply faults (late, noise) count.
  bool ReplyFaultCounts(std::uint8_t reg) const;
  void Ack(std::uint64_t t);

  MotorCore& m_;
  TelegramParser telegrams_;
  std::map<int, std::size_t> scriptedReads_;  // reads so far of each register of Scenario::registerReads
};

}  // namespace sim
