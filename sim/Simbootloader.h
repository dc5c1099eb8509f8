#pragma once
// The simulated motor's classic bootloader: the catch pattern at its catch
// rate, and the bootloader frames (greeting, info, baud change, block read,
// serial number, start of the application); erase and block writes are
// FlashWork's.
#include <functional>
#include <vector>

#include "sim/Simcore.h"
#include "sim/Simflash.h"
#include "sim/Simprotocol.h"

namespace sim {

class BootloaderRole final : public MotorRole {
 public:
  explicit BootloaderRole(MotorCore& core)
      : m_(core), flash_(core, [this](std::uint8_t first, const Bytes& data, std::uint64_t t) {
          ReplyFrame(first, data, t);
        }) {}
  void Hear(std::uint8_t b, std::uint64_t t, std::uint64_t quietNs) override;
  void Reset() override;
  void Tick(std::uint64_t now) override;
  // A role for one booter type's own frames: asked first about every frame,
  // true when it has handled the frame.
  void SetFrameHook(std::function<bool(const Frame&, std::uint64_t)> hook) { hook_ = std::move(hook); }
  // Answers with a frame (subject to the reply faults); badChecksum breaks
  // its checksum in any case.
  void ReplyFrame(std::uint8_t first, const Bytes& data, std::uint64_t t, bool badChecksum = false);
  // Sends a reply frame (and the raw bytes that follow it in the same reply)
  // through the reply faults.
  void SendReply(std::uint8_t first, Bytes reply, const Bytes& tail, std::uint64_t t, bool badChecksum = false);

 private:
  void ResetCatch();
  void FeedCatch(std::uint8_t b, bool newBurst, std::uint64_t t);
  void OnFrame(const Frame& f, std::uint64_t t);
  void HandleFrame(const Frame& f, std::uint64_t t);
  Bytes InfoBytes() const;
  void ReportFpgaLoad(std::uint64_t t);
  // The custom echo command; false for any other frame.
  bool HandleCustom(const Frame& f, std::uint64_t t);
  static constexpr int kStuckReports = 3000;
  bool AcceptsSetBaud() const;

  MotorCore& m_;
  std::function<bool(const Frame&, std::uint64_t)> hook_;
  FrameParser frames_;
  FlashWork flash_;
  bool expectKnock_ = false;
  int pairs_ = 0;
  bool answeredBurst_ = false;
  // The block and check word of the last block read's reply.
  Bytes lastBlockReply_;
  // Catch answers held back on the line (Fault::CatchAnswerLate): each goes
  // out on its own once due.
  struct HeldAnswer {
    std::uint8_t answer;
    std::uint64_t dueNs;
  };
  std::vector<HeldAnswer> heldAnswers_;
};

}  // namespace sim
