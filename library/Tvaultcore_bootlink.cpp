// The worker's bootloader link: frames, block transfers with their check
// words, the version query and the baud change, and what keeps the link in
// step on a line that spoils a reply now and then. The frame format is the
// classic loader's (loader/shared/Frameformat.h); here a reply byte that does
// not come raises the port's TSerErr and a protocol fault the integer 1.
#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "library/Tvaultcore.h"
#include "loader/shared/Frameformat.h"
#include "loader/shared/Motorconstants.h"
#include "platform/Clock.h"

namespace {

constexpr int kInfoTimeoutMs = 2000;
constexpr int kBlockReplyTimeoutMs = 1000;
constexpr int kWriteReplyTimeoutMs = 10000;
constexpr int kDoneTimeoutMs = 2000;
constexpr int kBaudTimeoutMs = 1000;
constexpr int kVersionAttempts = 5;
constexpr int kNewerBooterVersion = 50;
// Data bytes an info reply must carry for its version (byte 2) and for the
// hardware revision (bytes 5 and 6); a version reply carries four.
constexpr int kInfoVersionBytes = 3;
constexpr int kInfoRevisionBytes = 7;
constexpr int kFullVersionBytes = 4;

// The line counts as silent after this long without a byte: far above the
// gap between two bytes of one reply at any rate of the table, and above
// the gap a loaded machine puts between the two copies of a doubled reply.
constexpr std::uint32_t kQuietMs = 30;
// A line that keeps talking is not waited out for longer than this at a time.
constexpr std::uint32_t kSettleLimitMs = 2000;
// The greeting of a resynchronisation waits as long as the worker's does.
constexpr int kResyncHelloMs = 2000;
// Each rate is looked at twice: a bootloader that heard bytes at the wrong
// rate may want a second greeting before it answers.
constexpr int kRateProbeRounds = 2;

// What completes a payload the bootloader may still wait for: erased flash
// holds it already, and it begins no frame.
constexpr std::uint8_t kFillerByte = 0xFF;
constexpr std::uint32_t kFillerChunk = 4096;  // well inside one write of the port
// The check word behind a block write's data.
constexpr std::uint32_t kCheckWordBytes = 4;
// A status after the filler is waited for this long, the two of them (and
// what else comes first) no longer than the limit.
constexpr int kSettleStatusMs = 2000;
constexpr std::uint32_t kSettleStatusesLimitMs = 6000;
// Each byte of a reply after its first one.
constexpr int kReplyByteMs = 1000;
// A reply waited for in vain is owed this long: an erase may end 10 s after
// its acceptance, and a line may hold a reply back some seconds more.
constexpr std::uint32_t kOwedForMs = 30000;

std::uint8_t FirstByte(int command) { return static_cast<std::uint8_t>(motor::BL_FRAME_BASE + command); }

int ProtocolFault() { return 1; }

// A length the frame cannot carry, or data that is not there, would put a
// frame on the line whose length byte lies.
bool FrameCarries(const std::uint8_t* data, int length) {
  return length >= 0 && length <= motor::MAX_FRAME_LENGTH && (length == 0 || data != nullptr);
}

// The port with the one byte read ahead put back in front, so that the
// shared frame reader reads a reply whose first byte was looked at.
class ByteBack {
 public:
  ByteBack(vault::TSerCom& port, std::uint8_t first) : port_(port), first_(first) {}
  std::uint8_t ReadByte(int timeoutMs) {
    if (pending_) {
      pending_ = false;
      return first_;
    }
    return port_.ReadByte(static_cast<unsigned>(timeoutMs));
  }

 private:
  vault::TSerCom& port_;
  std::uint8_t first_;
  bool pending_ = true;
};

bool BeginsReply(std::uint8_t b) { return (b & 0xF0) == motor::BL_FRAME_BASE; }

// "V" and the parts in decimal, separated by full stops.
std::string VersionText(std::initializer_list<int> parts) {
  std::string text = "V";
  bool first = true;
  for (int part : parts) {
    if (!first) text += '.';
    text += std::to_string(part);
    first = false;
  }
  return text;
}

}  // namespace

void TVaultCore::SendFrame(std::uint8_t first, const std::uint8_t* data, int length) {
  if (!FrameCarries(data, length)) throw ProtocolFault();
  // What waits now was not asked for by this request: a reply that came
  // late or twice, or the rest of one that failed. Read after the request,
  // it would be taken for its answer.
  DropInput();
  motor::SendFrameOn(PortRef(), first, data, length);
}

void TVaultCore::SendFrameKeepingInput(std::uint8_t first, const std::uint8_t* data, int length) {
  if (!FrameCarries(data, length)) throw ProtocolFault();
  motor::SendFrameOn(PortRef(), first, data, length);
}

int TVaultCore::ReadReply(int command, int timeoutMs, std::uint8_t* out) {
  int count = 0;
  return ReadReplyCounted(command, timeoutMs, out, count);
}

int TVaultCore::ReadReplyCounted(int command, int timeoutMs, std::uint8_t* out, int& count) {
  // Not a byte of an end came: it may still come, after its wait. Only ends
  // are owed: one changes nothing in the bootloader, whereas a late
  // acceptance or baud reply tells that it is elsewhere than its answer to
  // the next request would say.
  std::uint8_t came = 0;
  return ReadReplyAs(TReplyRead{command, -1, command == motor::BL_DONE}, timeoutMs, out, count, came);
}

int TVaultCore::ReadReplyAs(const TReplyRead& how, int timeoutMs, std::uint8_t* out, int& count, std::uint8_t& came) {
  count = 0;
  came = 0;
  vault::TSerCom& port = PortRef();
  const std::uint8_t want = FirstByte(how.command);
  // A block's data follows its reply: it is never dropped as a frame alone,
  // nor taken for a copy.
  const bool framed = how.command != motor::BL_READ_BLOCK;
  bool seen = false;
  try {
    for (;;) {
      const std::uint8_t first = port.ReadByte(static_cast<unsigned>(FirstReplyByteMs(timeoutMs)));
      // The other reply that may come instead, unless it is one an earlier
      // exchange still owes.
      seen = first == want || (how.orCommand >= 0 && first == FirstByte(how.orCommand) && !Owes(first));
      // Another first byte: the sign of a bootloader elsewhere, unless the
      // reply is one known to be on its way.
      if (!seen && !(framed && MayBeOwed(first))) throw ProtocolFault();
      std::uint8_t data[motor::MAX_REPLY_DATA] = {};
      int n = 0;
      ByteBack line(port, first);
      const int value = motor::ReadReplyOn(line, first, timeoutMs, data, n, ProtocolFault);
      if (seen) {
        SettleOwed(first);
        if (framed) {
          lastReply_.valid = true;
          lastReply_.first = first;
          lastReply_.count = n;
          std::copy(data, data + n, lastReply_.data);
        }
        if (out) std::copy(data, data + n, out);
        count = n;
        came = first;
        linkLost_ = false;
        return value;
      }
      if (!TakeOwed(first, data, n)) throw ProtocolFault();
    }
  } catch (...) {
    if (!seen && how.oweIfLost) OweReply(how.command);
    throw;
  }
}

void TVaultCore::ReadBlock(std::uint32_t address, std::uint8_t* buffer, int length) {
  if (buffer == nullptr || length < 0) throw ProtocolFault();
  const std::uint32_t len = static_cast<std::uint32_t>(length) & 0xFFFFu;
  const auto header = motor::BlockHeader(address, len);
  SendFrame(FirstByte(motor::BL_READ_BLOCK), header.data(), static_cast<int>(header.size()));
  ReadReply(motor::BL_READ_BLOCK, kBlockReplyTimeoutMs, nullptr);
  if (!motor::ReadBlockDataOn(PortRef(), buffer, len, BooterVersion.load())) throw ProtocolFault();
}

void TVaultCore::WriteBlock(std::uint32_t address, const std::uint8_t* data, int length) {
  if (WriteBlockStatus(address, data, length) != 0) throw ProtocolFault();
}

int TVaultCore::WriteBlockStatus(std::uint32_t address, const std::uint8_t* data, int length) {
  if (data == nullptr || length < 0) throw ProtocolFault();
  vault::TSerCom& port = PortRef();
  const std::uint32_t len = static_cast<std::uint32_t>(length) & 0xFFFFu;
  const auto header = motor::BlockHeader(address, len);
  SendFrame(FirstByte(motor::BL_WRITE_BLOCK), header.data(), static_cast<int>(header.size()));
  ReadReply(motor::BL_WRITE_BLOCK, kWriteReplyTimeoutMs, nullptr);
  // A second copy of the acceptance would be read as the first BL_DONE.
  DropInput();
  port.WriteBlock(data, len);
  const int version = BooterVersion.load();
  motor::SendCheckWordOn(port, version, data, len);
  const std::uint32_t word = FlashCheckWord(version, data, len);
  std::vector<std::uint8_t> payload(data, data + len);
  for (int i = 0; i < 4; ++i) payload.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
  NotePayloadSent(payload.data(), payload.size());
  // Transfer and programming: both must report 0; after a failed transfer
  // the programming status is not waited for.
  const int transfer = ReadWriteStatus(kDoneTimeoutMs);
  if (transfer != 0) return transfer;
  return ReadWriteStatus(kDoneTimeoutMs);
}

int TVaultCore::ReadWriteStatus(int timeoutMs) {
  // A status that does not come is not owed: whoever writes brings the link
  // back after a failure, and once the bootloader answers a greeting in
  // turn, no status of that write can come any more.
  int count = 0;
  std::uint8_t came = 0;
  return ReadReplyAs(TReplyRead{motor::BL_DONE, -1, false}, timeoutMs, nullptr, count, came);
}

int TVaultCore::ReadBooterVersion() {
  bool completed = false;
  return QueryBooterVersion(completed);
}

int TVaultCore::QueryBooterVersion(bool& completed) {
  completed = false;
  SetBooterData(0, "N/A", 0, false);
  for (int attempt = 0; attempt < kVersionAttempts && !Terminated(); ++attempt) {
    try {
      std::uint8_t buffer[128] = {};
      SendFrame(FirstByte(motor::BL_INFO), nullptr, 0);
      int count = 0;
      ReadReplyCounted(motor::BL_INFO, kInfoTimeoutMs, buffer, count);
      // A reply too short for its version byte tells no version: taken as
      // 0, it would send a newer bootloader down the older road, which
      // writes an older bootloader image over it.
      if (count < kInfoVersionBytes) throw ProtocolFault();
      const std::uint16_t hardware =
          count >= kInfoRevisionBytes ? static_cast<std::uint16_t>(buffer[5] + 256 * buffer[6]) : std::uint16_t{0};
      const int v = buffer[2];
      SetBooterData(v, VersionText({v >> 4, v & 0xF}), hardware, true);
      if (v < kNewerBooterVersion) {
        completed = true;
        return v;
      }
      std::uint8_t full[128] = {};
      SendFrame(FirstByte(motor::BL_VERSION), nullptr, 0);
      ReadReplyCounted(motor::BL_VERSION, kInfoTimeoutMs, full, count);
      if (count < kFullVersionBytes) throw ProtocolFault();
      SetBooterData(v, VersionText({full[3], full[2], full[1], full[0]}), hardware, true);
      completed = true;
      return v;
    } catch (...) {
    }
  }
  return BooterVersion.load();
}

int TVaultCore::SetUpdateBaud(int index) {
  if (index < 0 || index >= static_cast<int>(motor::UpdateBaudTable.size())) return 1;
  const int target = motor::UpdateBaudTable[static_cast<std::size_t>(index)];
  int before = 0;
  try {
    vault::TSerCom& port = PortRef();
    before = port.BaudRate();
    port.SetTimeouts(true);
    const std::uint8_t data = static_cast<std::uint8_t>(index);
    SendFrame(FirstByte(motor::BL_SET_BAUD), &data, 1);
    ReadReply(motor::BL_SET_BAUD, kBaudTimeoutMs, nullptr);
    port.SetBaudRate(target);
    SendFrame(FirstByte(motor::BL_HELLO), nullptr, 0);
    ReadReply(motor::BL_HELLO, kBaudTimeoutMs, nullptr);
    return 1;
  } catch (...) {
  }
  if (before == 0) return -1;
  // A spoiled reply to the baud command says nothing about whether the
  // bootloader took it: it may listen at either rate now. Left apart, every
  // later request would go unheard.
  const int now = Port->BaudRate();
  const int found = FindLinkRate(now, now == target ? before : target);
  if (found == 0) {
    try {
      Port->SetBaudRate(before);
    } catch (...) {
    }
    return -1;
  }
  return found == target ? 1 : -1;
}

int TVaultCore::FindLinkRate(int first, int second) {
  const int rates[] = {first, second};
  const int count = first == second ? 1 : 2;
  for (int round = 0; round < kRateProbeRounds; ++round) {
    for (int i = 0; i < count; ++i) {
      const int rate = rates[i];
      try {
        PortRef().SetBaudRate(rate);
      } catch (...) {
        continue;
      }
      // One greeting at this rate.
      if (ResyncLink(0)) return rate;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Keeping the link in step.

std::size_t TVaultCore::DropInput() { return Port ? Port->DiscardInput() : 0; }

std::size_t TVaultCore::SettleLine(std::uint32_t quietMs, std::uint32_t limitMs) {
  const std::uint32_t start = platform::GetTickCount();
  std::uint32_t lastByte = start;
  std::size_t dropped = 0;
  for (;;) {
    const std::size_t n = DropInput();
    const std::uint32_t now = platform::GetTickCount();
    if (n > 0) {
      dropped += n;
      lastByte = now;
    } else if (now - lastByte >= quietMs) {
      return dropped;
    }
    if (now - start >= limitMs) return dropped;
    platform::Sleep(1);
  }
}

bool TVaultCore::ResyncLink(std::uint32_t limitMs) {
  if (!Port) return false;
  const std::uint32_t start = platform::GetTickCount();
  for (;;) {
    try {
      // The rest of a failed reply, and a late one that comes meanwhile.
      SettleLine(kQuietMs, kSettleLimitMs);
      SendFrame(FirstByte(motor::BL_HELLO), nullptr, 0);
      // A bootloader answers in turn: a reply it still owed comes before
      // this one and fails the read, and the next round starts.
      ReadReply(motor::BL_HELLO, kResyncHelloMs, nullptr);
      // A copy of the answer behind it would be read next.
      if (SettleLine(kQuietMs, kSettleLimitMs) == 0) return true;
    } catch (...) {
      // The settle of the next round waits before its greeting.
    }
    if (platform::GetTickCount() - start >= limitMs) {
      linkLost_ = true;
      return false;
    }
  }
}

bool TVaultCore::LinkInStep() {
  // Anything that came since the last reply came unasked: a copy of that
  // reply, or the real answer behind a stray one that was read instead.
  if (DropInput() > 0) return false;
  try {
    SendFrameKeepingInput(FirstByte(motor::BL_HELLO), nullptr, 0);
    ReadReply(motor::BL_HELLO, kResyncHelloMs, nullptr);
  } catch (...) {
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Replies still to come, and the recovery after an exchange that failed.

void TVaultCore::OweReply(int command) {
  const std::uint8_t first = FirstByte(command);
  const std::uint32_t now = platform::GetTickCount();
  for (TOwedReply& o : owedReplies_) {
    if (o.first == first) {
      o.sinceMs = now;
      return;
    }
  }
  owedReplies_.push_back(TOwedReply{first, now});
}

void TVaultCore::NotePayloadSent(const std::uint8_t* data, std::size_t length) {
  // A bootloader that gave the payload up reads it as frames: a frame in it
  // of the kind just answered would be answered again, and that answer is
  // no copy of the one read but the sign that the payload went elsewhere.
  if (lastReply_.valid && motor::HoldsFrame(data, length, lastReply_.first)) lastReply_.valid = false;
}

bool TVaultCore::Owes(std::uint8_t first) {
  const std::uint32_t now = platform::GetTickCount();
  std::erase_if(owedReplies_, [&](const TOwedReply& o) { return now - o.sinceMs >= kOwedForMs; });
  return std::any_of(owedReplies_.begin(), owedReplies_.end(), [&](const TOwedReply& o) { return o.first == first; });
}

bool TVaultCore::MayBeOwed(std::uint8_t first) {
  return Owes(first) || (lastReply_.valid && lastReply_.first == first);
}

bool TVaultCore::TakeOwed(std::uint8_t first, const std::uint8_t* data, int count) {
  for (auto it = owedReplies_.begin(); it != owedReplies_.end(); ++it) {
    if (it->first == first) {
      owedReplies_.erase(it);
      return true;
    }
  }
  // A copy is the same reply byte for byte, and it comes once.
  if (lastReply_.valid && lastReply_.first == first && lastReply_.count == count &&
      std::equal(data, data + count, lastReply_.data)) {
    lastReply_.valid = false;
    return true;
  }
  return false;
}

void TVaultCore::SettleOwed(std::uint8_t first) {
  std::erase_if(owedReplies_, [&](const TOwedReply& o) { return o.first == first; });
}

bool TVaultCore::ReadAnyReply(std::uint32_t limitMs, TReplySeen& seen) {
  vault::TSerCom& port = PortRef();
  const std::uint32_t start = platform::GetTickCount();
  std::uint8_t first = 0;
  for (;;) {
    const std::uint32_t spent = platform::GetTickCount() - start;
    if (spent >= limitMs) return false;
    try {
      first = port.ReadByte(limitMs - spent);
    } catch (const TSerErr&) {
      return false;
    }
    if (BeginsReply(first)) break;
  }
  seen = TReplySeen{};
  seen.first = first;
  try {
    ByteBack line(port, first);
    motor::ReadReplyOn(line, first, kReplyByteMs, seen.data, seen.count, ProtocolFault);
    seen.whole = true;
    SettleOwed(first);
  } catch (...) {
    // The rest of a damaged reply begins none.
    DropInput();
  }
  return true;
}

std::uint32_t TVaultCore::WritePayloadBytes(int length) {
  return (static_cast<std::uint32_t>(length < 0 ? 0 : length) & 0xFFFFu) + kCheckWordBytes;
}

void TVaultCore::BringBackToFrames(std::uint32_t payloadBytes) {
  if (payloadBytes == 0) return;
  // An acceptance that got lost, damaged or late leaves a bootloader that
  // took the header waiting for the payload, and so does a payload that
  // lost bytes on the line: a greeting sent now would be stored as data.
  try {
    vault::TSerCom& port = PortRef();
    port.DiscardInput();
    const std::vector<std::uint8_t> filler(std::min(payloadBytes, kFillerChunk), kFillerByte);
    for (std::uint32_t sent = 0; sent < payloadBytes;) {
      const std::uint32_t n = std::min<std::uint32_t>(payloadBytes - sent, static_cast<std::uint32_t>(filler.size()));
      port.WriteBlock(filler.data(), n);
      sent += n;
    }
    // The statuses of the write, or of the payload the filler completed,
    // with whatever comes before them (a late acceptance): dropped.
    const std::uint32_t start = platform::GetTickCount();
    int statuses = 0;
    while (statuses < 2) {
      const std::uint32_t spent = platform::GetTickCount() - start;
      if (spent >= kSettleStatusesLimitMs) break;
      const std::uint32_t wait = static_cast<std::uint32_t>(FirstReplyByteMs(kSettleStatusMs));
      TReplySeen seen;
      if (!ReadAnyReply(std::min(wait, kSettleStatusesLimitMs - spent), seen)) break;
      if (seen.first == FirstByte(motor::BL_DONE)) ++statuses;
    }
  } catch (...) {
    // The port failed: what is left is dropped below, and the greeting tells.
  }
  DropInput();
}

bool TVaultCore::RecoverLink(std::uint32_t payloadBytes, std::uint32_t limitMs) {
  BringBackToFrames(payloadBytes);
  return ResyncLink(limitMs);
}

TVaultCore::TEraseEnd TVaultCore::AwaitEraseEnd(std::uint32_t limitMs) {
  const std::uint32_t start = platform::GetTickCount();
  for (;;) {
    const std::uint32_t spent = platform::GetTickCount() - start;
    TReplySeen seen;
    if (spent >= limitMs || !ReadAnyReply(limitMs - spent, seen)) break;
    if (seen.first == FirstByte(motor::BL_DONE)) {
      if (!seen.whole) return TEraseEnd::NotKnown;
      return seen.Status() == 0 ? TEraseEnd::Ended : TEraseEnd::Failed;
    }
    // A refusal, late: no end follows it.
    if (seen.first == FirstByte(motor::BL_ERASE) && seen.whole && seen.Status() != 0) return TEraseEnd::Refused;
    // Its acceptance, damaged or not, or a reply owed by something else.
  }
  // Still erasing, or the erase was never heard: its end may yet come.
  OweReply(motor::BL_DONE);
  return TEraseEnd::NotKnown;
}
