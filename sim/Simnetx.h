#pragma once
// The simulated motor's netX module (booter type 6). In the running
// firmware it watches the module commands: the three guard words in order
// make the module erase and hand the line to the netX's ROM console. The
// console, once woken with "*#", echoes what it hears and takes LF-ended
// lines: FILL (write a word), DUMP (read one), LOAD (an image to RAM, checked
// with its CRC-16) and CALL (the second stage, which flashes the firmware
// its parameter block names and reports "#", "%" and "*" lines). Setting the
// reset bit at 0x1C000200 restarts the motor's firmware.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/Simcore.h"
#include "sim/Simprotocol.h"

namespace sim {

class NetxRole final : public MotorRole {
 public:
  explicit NetxRole(MotorCore& core);
  void Hear(std::uint8_t b, std::uint64_t t, std::uint64_t quietNs) override;
  void Reset() override;
  void Tick(std::uint64_t now) override;

  // What the netX holds and what it was told (read under the motor's lock).
  std::vector<std::string> lines;  // command lines taken, without CR and LF
  FlashImage memory;               // RAM and registers
  Bytes flash;                     // written by the second stage
  int resets = 0;

 private:
  struct Load {
    std::uint32_t address = 0;
    std::uint32_t length = 0;
  };

  bool Active() const;
  void HearFirmware(std::uint8_t b, std::uint64_t t);
  void HearConsole(std::uint8_t b, std::uint64_t t);
  void TakeImageByte(std::uint8_t b, std::uint64_t t);
  void RunLine(const std::string& line, std::uint64_t t);
  void RunSecondStage(std::uint32_t address, std::uint32_t parameter, std::uint64_t t);
  // What the console says about the line it is taking: late or after a
  // noise byte when the line's faults strike.
  void Say(const Bytes& bytes, std::uint64_t t);
  // Echoes one byte of a line; the echo is held back until the line is known
  // to be one that the line faults count, or not.
  void Echo(std::uint8_t b, std::uint64_t t);
  void DecideLineFaults(std::uint64_t t);
  // Says the lines one after the other, lineMs apart; done runs after the last.
  void SayLines(std::shared_ptr<std::vector<std::string>> text, std::size_t next, std::uint64_t at);
  std::uint32_t Word(std::uint32_t address) const;
  void SetWord(std::uint32_t address, std::uint32_t value);
  bool Loaded(std::uint32_t address, std::uint32_t length) const;

  MotorCore& m_;
  TelegramParser telegrams_;
  std::size_t guardStep_ = 0;
  bool sawStar_ = false;
  bool knocked_ = false;
  std::string line_;
  // The line being taken: whether its faults are decided, its echo held
  // back until then, and how late what the console says about it comes.
  bool lineDecided_ = false;
  Bytes heldEcho_;
  std::uint64_t lineLateNs_ = 0;
  // What a late line has to say, held until it is due; what the console says
  // meanwhile about later lines goes out first.
  struct LateOutput {
    std::uint64_t dueNs = 0;
    Bytes bytes;
  };
  std::vector<LateOutput> late_;
  bool loading_ = false;
  std::uint32_t loadAddress_ = 0;
  std::uint32_t loadLength_ = 0;
  std::uint16_t loadCrc_ = 0;
  Bytes loadData_;
  std::vector<Load> loads_;  // images the console accepted
  std::uint32_t stageSource_ = 0;
  std::uint32_t stageLength_ = 0;
};

}  // namespace sim
