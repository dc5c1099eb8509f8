/*
 * Simulates the netX module's two faces on the motor's serial line. While the motor runs its
 * firmware, HearFirmware decodes telegrams and, once a module command has carried every guard word
 * in order, schedules a reset into the ROM console. In the console, HearConsole echoes bytes and
 * gathers lines, and RunLine handles each LF-ended line: it reads or writes word memory, accepts
 * CRC-checked images into loads_, or runs the second stage. Echo, DecideLineFaults and Say share
 * the per-line state line_, heldEcho_ and lineLateNs_, so a line matching the configured fault
 * line can have its echo and replies delayed or prefixed, and Tick releases what was delayed.
 * Reset clears line and load state but keeps memory, loads_, late_ and guardStep_.
 */
#include "sim/Simnetx.h"

#include <algorithm>
#include <cstdio>

namespace sim {

namespace {

constexpr std::uint32_t kResetControl = 0x1C000200u;
constexpr std::uint32_t kResetBit = 0x10000000u;
constexpr int kProgressLines = 4;

// CRC-16 with the polynomial 0x1021, most significant bit first, from 0xFFFF
// (CRC-16/IBM-3740), bit by bit: the console's own check of an image.
std::uint16_t ImageCrc(const Bytes& data) {
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t b : data) {
    crc = static_cast<std::uint16_t>(crc ^ (b << 8));
    for (int i = 0; i < 8; ++i) {
      crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
  }
  return crc;
}

// Gives zero-padded upper-case hexadecimal of at least `digits` digits, so Hex(0x400, 8) is
// "00000400"; a wider value is not cut short.
std::string Hex(std::uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", digits, static_cast<unsigned>(value));
  return text;
}

// Exactly `digits` upper-case hexadecimal digits at text[pos].
bool HexField(const std::string& text, std::size_t pos, int digits, std::uint32_t& value) {
  // Rejects a field that runs past the end; lower-case digits fail, so "1c000200" is not accepted.
  if (pos + static_cast<std::size_t>(digits) > text.size()) return false;
  std::uint32_t v = 0;
  for (int i = 0; i < digits; ++i) {
    const char c = text[pos + static_cast<std::size_t>(i)];
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return false;
    v = (v << 4) | static_cast<std::uint32_t>(d);
  }
  value = v;
  return true;
}

// "NAME XXXXXXXX[ XXXXXXXX[ XXXX]]" with exactly the digits the console takes.
bool ParseCommand(const std::string& line, const char* name, std::vector<int> widths, std::vector<std::uint32_t>& args) {
  // The name fills the first four characters, each width then needs one space and exactly that
  // many digits, and nothing may follow. For "DUMP 1C000200" the space is at 4 and the digits at 5
  // to 12, so pos ends at 13, which equals the size; a trailing space would fail.
  std::size_t pos = 4;
  if (line.compare(0, 4, name) != 0) return false;
  args.clear();
  for (int w : widths) {
    if (pos >= line.size() || line[pos] != ' ') return false;
    std::uint32_t v = 0;
    if (!HexField(line, pos + 1, w, v)) return false;
    args.push_back(v);
    pos += 1 + static_cast<std::size_t>(w);
  }
  return pos == line.size();
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

// Seeds memory with the configured reset-control value, then the configured words, so a netxWords
// entry at kResetControl replaces that value.
NetxRole::NetxRole(MotorCore& core) : m_(core) {
  SetWord(kResetControl, m_.sc.netxResetControl);
  for (const auto& [address, value] : m_.sc.netxWords) SetWord(address, value);
}

bool NetxRole::Active() const { return m_.sc.bootloaderType == 6; }

void NetxRole::Reset() {
  telegrams_.Reset();
  sawStar_ = false;
  knocked_ = false;
  line_.clear();
  lineDecided_ = false;
  heldEcho_.clear();
  lineLateNs_ = 0;
  loading_ = false;
  loadData_.clear();
}

void NetxRole::Hear(std::uint8_t b, std::uint64_t t, std::uint64_t) {
  if (!Active()) return;
  if (m_.mode == MotorMode::Firmware) {
    HearFirmware(b, t);
  } else if (m_.mode == MotorMode::NetxConsole) {
    HearConsole(b, t);
  }
}

void NetxRole::HearFirmware(std::uint8_t b, std::uint64_t t) {
  // While modbusHeard is set, the parser is kept reset and no guard word is counted.
  if (m_.modbusHeard) {
    telegrams_.Reset();
    return;
  }
  if (telegrams_.Feed(b) != ParseResult::Done) return;
  const Telegram& tg = telegrams_.Message();
  // Only a module command with ten fields counts: address, length 8, then two big-endian words
  // read at fields 2 and 6, as ModuleCommandTelegram builds them.
  if (tg.command != motor::CMD_MODULE_COMMAND || tg.fields.size() != 10) return;
  auto word = [&tg](std::size_t at) {
    return static_cast<std::uint32_t>(tg.fields[at]) << 24 | static_cast<std::uint32_t>(tg.fields[at + 1]) << 16 |
           static_cast<std::uint32_t>(tg.fields[at + 2]) << 8 | tg.fields[at + 3];
  };
  if (word(2) != motor::MODULE_WORD_CONTROL) return;
  const std::uint32_t guard = word(6);
  // Guard words must come in consecutive telegrams. A wrong word restarts the count, at step 1 if
  // it is itself the first guard word, so a repeated first word followed by the rest still
  // completes.
  if (guard == motor::NETX_GUARD_WORDS[guardStep_]) {
    ++guardStep_;
  } else {
    guardStep_ = guard == motor::NETX_GUARD_WORDS[0] ? 1 : 0;
  }
  if (guardStep_ < motor::NETX_GUARD_WORDS.size()) return;
  guardStep_ = 0;
  // The firmware's acknowledge goes out first; then the module erases and
  // the console takes over the line.
  m_.After(t, [this](std::uint64_t at) { m_.ResetInto(MotorMode::NetxConsole, m_.sc.netxEraseMs, at); });
}

void NetxRole::HearConsole(std::uint8_t b, std::uint64_t t) {
  // During a LOAD every byte, including CR, LF, '*' and '#', is image data, not console input.
  if (loading_) {
    TakeImageByte(b, t);
    return;
  }
  if (!knocked_) {
    // Deaf to everything but the wake-up "*#".
    if (b == '#' && sawStar_ && !m_.Fires(Fault::NetxKnockLost)) knocked_ = true;
    // Only a '#' directly after '*' wakes the console; any byte in between starts over.
    sawStar_ = b == '*';
    return;
  }
  if (b == '\r' || b == '\n') {
    // A line shorter than the fault line's text is not one of its lines.
    if (!line_.empty()) DecideLineFaults(t);
    Say(Text("\r\n"), t);
    // CR and LF are both echoed as CRLF, but only LF runs the line; with CR LF the line stays in
    // line_ until the LF arrives.
    if (b == '\r') return;
    const std::string line = line_;
    line_.clear();
    RunLine(line, t);
    return;
  }
  if (line_.empty()) {
    // A new line: its faults are not known yet.
    lineDecided_ = false;
    heldEcho_.clear();
    lineLateNs_ = 0;
  }
  // When line_ is exactly netxChangeAt long and matches the fault line so far, the incoming byte
  // itself is replaced, so the stored line and its echo both carry the changed byte.
  const std::string& faultLine = m_.sc.netxFaultLine;
  const std::size_t known = std::min(faultLine.size(), line_.size());
  if (line_.size() == m_.sc.netxChangeAt && line_.compare(0, known, faultLine, 0, known) == 0 &&
      m_.Fires(Fault::NetxLineChanged)) {
    b = static_cast<std::uint8_t>(m_.sc.netxChangeTo);
  }
  std::uint8_t echo = b;
  // Only the first byte's echo can be wrong. Flipping bit 5 swaps an ASCII letter's case, while
  // line_ keeps the true byte.
  if (line_.empty() && m_.Fires(Fault::NetxWrongEcho)) echo = static_cast<std::uint8_t>(b ^ 0x20);
  line_.push_back(static_cast<char>(b));
  Echo(echo, t);
}

void NetxRole::Echo(std::uint8_t b, std::uint64_t t) {
  heldEcho_.push_back(b);
  // The decision comes as soon as the line is as long as the fault line. Until then echoes pile up
  // in heldEcho_; after it, each byte goes out at once.
  if (!lineDecided_ && line_.size() >= m_.sc.netxFaultLine.size()) DecideLineFaults(t);
  if (lineDecided_) {
    Say(heldEcho_, t);
    heldEcho_.clear();
  }
}

void NetxRole::DecideLineFaults(std::uint64_t t) {
  // Decided once per line; the flag is cleared only when the next line's first byte arrives.
  if (lineDecided_) return;
  lineDecided_ = true;
  const std::string& faultLine = m_.sc.netxFaultLine;
  // A line shorter than the fault line, or differing from it, is released unchanged.
  if (line_.size() < faultLine.size() || line_.compare(0, faultLine.size(), faultLine) != 0) {
    Say(heldEcho_, t);
    heldEcho_.clear();
    return;
  }
  // lineLateNs_ stays set until the next line starts, so Say also delays this line's CRLF echo and
  // RunLine's reply to it.
  if (m_.Fires(Fault::NetxEchoLate)) lineLateNs_ = MsToNs(m_.sc.replyLateMs);
  if (m_.Fires(Fault::NetxEchoNoise)) heldEcho_.insert(heldEcho_.begin(), m_.sc.noiseByte);
  Say(heldEcho_, t);
  heldEcho_.clear();
}

void NetxRole::Say(const Bytes& bytes, std::uint64_t t) {
  if (bytes.empty()) return;
  if (lineLateNs_ == 0) {
    m_.Send(bytes, t);
  } else {
    // Queued behind earlier late output; Tick sends in queue order and stops at the first entry
    // not yet due.
    late_.push_back(LateOutput{t + lineLateNs_, bytes});
  }
}

void NetxRole::Tick(std::uint64_t now) {
  std::size_t due = 0;
  while (due < late_.size() && late_[due].dueNs <= now) {
    // Output that falls due after the motor has left the console is not sent, but it is still
    // removed.
    if (m_.mode == MotorMode::NetxConsole) m_.Send(late_[due].bytes, late_[due].dueNs);
    ++due;
  }
  late_.erase(late_.begin(), late_.begin() + static_cast<std::ptrdiff_t>(due));
}

void NetxRole::TakeImageByte(std::uint8_t b, std::uint64_t t) {
  // Chatter can only come before the first image byte.
  if (loadData_.empty() && m_.Fires(Fault::NetxLoadChatter)) Say(Text("!"), t);
  loadData_.push_back(b);
  if (loadData_.size() < loadLength_) return;
  loading_ = false;
  // Loading ends either way. An image whose CRC differs from the one LOAD gave leaves memory and
  // loads_ untouched, and an accepted image gets no reply.
  if (ImageCrc(loadData_) != loadCrc_ || m_.Fires(Fault::NetxLoadRefused)) {
    Say(Text("?\r\n"), t);
  } else {
    memory.Write(loadAddress_, loadData_);
    loads_.push_back(Load{loadAddress_, loadLength_});
  }
  loadData_.clear();
}

void NetxRole::RunLine(const std::string& line, std::uint64_t t) {
  // A hung-up motor neither records nor answers the line.
  if (m_.HungUp()) return;
  lines.push_back(line);
  std::vector<std::uint32_t> a;
  if (ParseCommand(line, "FILL", {8, 8}, a)) {
    SetWord(a[0], a[1]);
    // Only a FILL of kResetControl with kResetBit set counts a reset and schedules the restart
    // into the firmware; any other FILL only stores the word.
    if (a[0] == kResetControl && (a[1] & kResetBit) != 0) {
      ++resets;
      m_.After(t, [this](std::uint64_t at) { m_.ResetInto(MotorMode::Firmware, m_.sc.netxResetMs, at); });
    }
  } else if (ParseCommand(line, "DUMP", {8}, a)) {
    // The reply is the address and value, eight digits each: DUMP 00001000 on a word 0x12 gives
    // "00001000: 00000012".
    std::string value = Hex(Word(a[0]), 8);
    if (m_.Fires(Fault::NetxBadDump)) value.pop_back();
    Say(Text(Hex(a[0], 8) + ": " + value + "\r\n"), t);
  } else if (ParseCommand(line, "LOAD", {8, 8, 4}, a) && a[1] > 0) {
    loading_ = true;
    loadAddress_ = a[0];
    loadLength_ = a[1];
    loadCrc_ = static_cast<std::uint16_t>(a[2]);
    loadData_.clear();
  } else if (ParseCommand(line, "CALL", {8, 8}, a)) {
    RunSecondStage(a[0], a[1], t);
  } else {
    Say(Text("?\r\n"), t);
  }
}

void NetxRole::RunSecondStage(std::uint32_t address, std::uint32_t parameter, std::uint64_t t) {
  if (m_.Fires(Fault::NetxStageSilent)) return;
  // The parameter block names the firmware in RAM; the stage must have been
  // loaded where it is called, and the firmware where the block says.
  stageSource_ = Word(parameter + 0x14);
  stageLength_ = Word(parameter + 0x18);
  // At least one byte of an accepted image must lie at the stage's address, and the whole firmware
  // range must fit in one accepted image. A zero length fails, and then only the header and the
  // error line are said.
  const bool good = Loaded(address, 1) && stageLength_ > 0 && Loaded(stageSource_, stageLength_);
  auto text = std::make_shared<std::vector<std::string>>();
  text->push_back("# second stage loader\r\n");
  const bool badProgress = m_.Fires(Fault::NetxBadProgress);
  if (good) {
    for (int k = 1; k <= kProgressLines; ++k) {
      // Progress is reported at quarters of the length, computed in 64 bits so the product cannot
      // overflow. For length 0x1000 the lines read 00000400, 00000800, 00000C00 and 00001000, each
      // followed by "/00001000".
      const std::uint32_t done =
          static_cast<std::uint32_t>(static_cast<std::uint64_t>(stageLength_) * static_cast<unsigned>(k) / kProgressLines);
      const std::string doneText = badProgress && k == 1 ? std::string("800") : Hex(done, 8);
      text->push_back("% " + doneText + "/" + Hex(stageLength_, 8) + "\r\n");
    }
  }
  const bool ok = good && !m_.Fires(Fault::NetxStageError);
  text->push_back(ok ? "* OK *\r\n" : "* ERROR *\r\n");
  SayLines(text, 0, t);
}

void NetxRole::SayLines(std::shared_ptr<std::vector<std::string>> text, std::size_t next, std::uint64_t at) {
  // The shared vector keeps the text alive across the chain of scheduled calls. Each call sends
  // one line netxStageLineMs after the previous one and schedules the next.
  m_.After(at + MsToNs(m_.sc.netxStageLineMs), [this, text, next](std::uint64_t when) {
    // Leaving the console ends the chain, and the remaining lines are never said.
    if (m_.mode != MotorMode::NetxConsole) return;
    const std::string& line = (*text)[next];
    // The flash is read from the named firmware range only when the OK line goes out.
    if (line == "* OK *\r\n") flash = memory.Read(stageSource_, stageLength_);
    // Both the OK and the ERROR line start with '*', so the noise byte can come before either.
    if (line[0] == '*' && m_.Fires(Fault::NetxFinalNoise)) m_.Send(Bytes{m_.sc.noiseByte}, when);
    m_.Send(Text(line), when);
    if (next + 1 < text->size()) SayLines(text, next + 1, when);
  });
}

std::uint32_t NetxRole::Word(std::uint32_t address) const {
  // Words are little-endian in memory, unlike the big-endian words in module telegrams.
  const Bytes b = memory.Read(address, 4);
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

void NetxRole::SetWord(std::uint32_t address, std::uint32_t value) {
  memory.Write(address, Bytes{static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                              static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)});
}

bool NetxRole::Loaded(std::uint32_t address, std::uint32_t length) const {
  for (const Load& l : loads_) {
    // The range must fit inside a single accepted image, so one spanning two adjacent images does
    // not count. The 64-bit sums stop an end near 0xFFFFFFFF from wrapping.
    if (address >= l.address && static_cast<std::uint64_t>(address) + length <= static_cast<std::uint64_t>(l.address) + l.length) {
      return true;
    }
  }
  return false;
}

}  // namespace sim
