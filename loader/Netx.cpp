// The netX road (booter type 6): the running module is told through three
// module commands to erase and hand its line to the netX's ROM console; the
// console then takes text lines at 115200 baud: register writes (FILL),
// register reads (DUMP), image loads to RAM (LOAD) and the start of the
// second-stage loader (CALL), which flashes the firmware and reports on the
// same line. Every attempt runs the whole road from its first state.
#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <new>
#include <string>
#include <vector>

#include "loader/Tvexload.h"
#include "platform/Clock.h"
#include "platform/Console.h"

namespace {

constexpr int kCommandBaud = 19200;  // the module commands go to the running firmware
constexpr int kConsoleBaud = 115200;
constexpr unsigned kConsoleQueueSize = 64000;

// The console is driven by fixed pauses, not by time-outs.
constexpr std::uint32_t kAfterLineMs = 100;
constexpr std::uint32_t kRetryPauseMs = 200;
constexpr std::uint32_t kEraseStepMs = 300;
constexpr std::uint32_t kCallPollMs = 50;
constexpr int kCallIdleLimit = 200;  // polls without output: about 10 s of silence
constexpr int kLineTries = 3;
// A console answer may come late: after the pause the road looks on, up to
// this long after the line went out, until the echo is whole; a console that
// has said something and then stays quiet this long has said all.
constexpr std::uint32_t kEchoWaitMs = 1000;
constexpr std::uint32_t kAnswerQuietMs = 100;
constexpr std::uint32_t kAnswerLookMs = 5;
constexpr std::uint32_t kLoadChunk = 512;
constexpr std::uint32_t kResetSettleMs = 1000;

constexpr std::uint32_t kFirmwareAddress = 0x80000000u;
constexpr std::uint32_t kSecondStageAddress = 0x8000u;
constexpr std::uint32_t kParameterBlock = 0x17F00u;
constexpr std::uint32_t kResetControl = 0x1C000200u;
constexpr std::uint32_t kResetBit = 0x10000000u;
constexpr std::uint32_t kWatchdogEnable = 0x80000000u;

struct FillWrite {
  std::uint32_t address;
  std::uint32_t value;
};

// Clock, memory and pin set-up the console needs before the images can go to RAM.
constexpr FillWrite kSetupWrites[] = {
    {0x1C005830u, 0x00000001u}, {0x1C005104u, 0xBFFFFFFCu}, {0x1C00510Cu, 0x00480001u}, {0x1C005110u, 0x00000001u},
    {0x1C00510Cu, 0x00000000u}, {0x1C005110u, 0x00000000u}, {0x1C005830u, 0x00000000u}, {0x1C000140u, 0x00000000u},
    {0x1C000144u, 0x00A12151u}, {0x1C000140u, 0x030D0001u},
};

// Upper-case hexadecimal, zero-padded to digits.
std::string Hex(std::uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", digits, static_cast<unsigned>(value));
  return text;
}

// The lines a console's text holds whole (ended by CR or LF), empty ones left out.
std::vector<std::string> CompleteLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string current;
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      if (!current.empty()) lines.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  return lines;
}

// "WORD" and, for each width, a blank and that many upper-case hexadecimal
// digits, and nothing more: a command line as the console takes it.
bool ParseCommand(const std::string& text, const char* word, std::initializer_list<int> widths,
                  std::vector<std::uint32_t>& args) {
  const std::size_t wordLength = std::char_traits<char>::length(word);
  if (text.compare(0, wordLength, word) != 0) return false;
  args.clear();
  std::size_t pos = wordLength;
  for (int width : widths) {
    if (pos >= text.size() || text[pos] != ' ') return false;
    ++pos;
    if (text.size() - pos < static_cast<std::size_t>(width)) return false;
    std::uint32_t v = 0;
    for (int i = 0; i < width; ++i) {
      const std::uint8_t d = TVexLoad::HexDigitValue(text[pos + static_cast<std::size_t>(i)]);
      if (d > 15) return false;
      v = (v << 4) | d;
    }
    args.push_back(v);
    pos += static_cast<std::size_t>(width);
  }
  return pos == text.size();
}

// A command of that word that ends the line, whatever came before it on the
// line: an echo behind a noise byte is still what the console may have taken.
bool CommandAtEnd(const std::string& line, const char* word, std::initializer_list<int> widths,
                  std::vector<std::uint32_t>& args) {
  for (std::size_t pos = line.find(word); pos != std::string::npos; pos = line.find(word, pos + 1)) {
    if (ParseCommand(line.substr(pos), word, widths, args)) return true;
  }
  return false;
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Index of the line that is exactly the echo (or, with noise allowed, ends
// with it); -1 when there is none.
int EchoIndex(const std::vector<std::string>& lines, const std::string& echo, bool noiseBefore) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == echo || (noiseBefore && EndsWith(lines[i], echo))) return static_cast<int>(i);
  }
  return -1;
}

// Everything that has arrived: the receive ring first, then what the driver
// holds. A console that never stops talking is read for a bounded number of
// rounds only; the rest waits for the next look.
std::string TakeArrived(TSerCom& port) {
  std::string text;
  auto drainRing = [&] {
    for (int b = port.PopByte(); b >= 0; b = port.PopByte()) text.push_back(static_cast<char>(b));
  };
  drainRing();
  for (int round = 0; round < 64; ++round) {
    const unsigned queued = port.InQueue();
    if (queued == 0) break;
    port.Receive(std::min(queued, 4096u));
    drainRing();
  }
  return text;
}

void SendLine(TSerCom& port, const std::string& line) {
  port.WriteBlock(reinterpret_cast<const std::uint8_t*>(line.data()), static_cast<unsigned>(line.size()));
  port.Send();
}

// Exactly eight upper-case hexadecimal digits at text[pos], most significant
// first, and no further digit right behind them.
bool ReadEightDigits(const std::string& text, std::size_t pos, std::uint32_t& value) {
  if (pos > text.size() || text.size() - pos < 8) return false;
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    const std::uint8_t d = TVexLoad::HexDigitValue(text[pos + i]);
    if (d > 15) return false;
    v = (v << 4) | d;
  }
  if (text.size() > pos + 8 && TVexLoad::HexDigitValue(text[pos + 8]) <= 15) return false;
  value = v;
  return true;
}

// The value of a DUMP: the line right after the whole echo, the address
// read, a colon, a blank and eight digits. A reply of any other shape gives
// nothing, so that no guessed value is ever written back to the netX.
bool ParseDumpReply(const std::string& reply, const std::string& echo, std::uint32_t address, std::uint32_t& value) {
  const std::vector<std::string> lines = CompleteLines(reply);
  const int at = EchoIndex(lines, echo, false);
  if (at < 0 || static_cast<std::size_t>(at) + 1 >= lines.size()) return false;
  const std::string& line = lines[static_cast<std::size_t>(at) + 1];
  const std::string head = Hex(address, 8) + ": ";
  return line.compare(0, head.size(), head) == 0 && ReadEightDigits(line, head.size(), value);
}

// A progress field of the second stage: its first eight characters, all hex digits.
bool ReadProgressField(const std::string& field, std::uint32_t& value) {
  if (field.size() < 8) return false;
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    const std::uint8_t d = TVexLoad::HexDigitValue(field[i]);
    if (d > 15) return false;
    v = (v << 4) | d;
  }
  value = v;
  return true;
}

}  // namespace

std::uint8_t TVexLoad::HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return 255;
}

void TVexLoad::RunNetxState(int netxState) {
  switch (netxState) {
    case NETX_Erase:
      netxCallSucceeded = false;
      netxWritten.clear();
      netxImageAnswerDue = false;
      Port().SetByteMode(false);
      NetxErase();
      Port().SetByteMode(true);
      break;
    case NETX_Knock:
      NetxKnock();
      break;
    case NETX_FILL1: {
      // The first line shows whether the console woke: one that stays mute
      // has not heard the knock, which is knocked again.
      bool first = true;
      for (const FillWrite& w : kSetupWrites) {
        NetxFillWrite(w.address, w.value, first);
        first = false;
      }
      break;
    }
    case NETX_LOADFMW:
      NetxLoad(kFirmwareAddress, false);
      netxFirmwareLength = imageLength;
      break;
    case NETX_LOADBTL:
      Port().SetByteMode(true);
      NetxLoad(kSecondStageAddress, true);
      break;
    case NETX_FILL2: {
      Port().SetByteMode(true);
      // The second stage's parameter block: where the firmware lies in RAM and how long it is.
      const FillWrite parameters[] = {
          {0x17F00u, 0xFFFFFFFFu}, {0x17F04u, 0x00017F0Cu}, {0x17F08u, 0x00000000u},
          {0x17F0Cu, 0x00010000u}, {0x17F10u, 0x00000000u}, {0x17F14u, kFirmwareAddress},
          {0x17F18u, netxFirmwareLength}, {0x17F1Cu, 0x00000002u}, {0x17F20u, 0x00000000u},
      };
      for (const FillWrite& w : parameters) NetxFill(w.address, w.value);
      break;
    }
    case NETX_CALLBTL:
      netxCallSucceeded = NetxCall(kSecondStageAddress, kParameterBlock);
      break;
    case NETX_RESETNETX: {
      // The watchdog restarts the netX into its new firmware; it is reset
      // whatever the second stage reported, so that it does not stay in the
      // loader.
      std::uint32_t v = NetxDump(kResetControl);
      NetxFill(kResetControl, v | kWatchdogEnable);
      NetxFill(0x1C000208u, 0x00002710u);
      v = NetxDump(kResetControl);
      NetxFill(kResetControl, v | kWatchdogEnable);
      NetxFill(0x1C00020Cu, 0x00002710u);
      v = NetxDump(kResetControl);
      NetxFill(kResetControl, v | kResetBit);
      platform::Sleep(kResetSettleMs);
      Port().SetByteMode(false);
      if (!netxCallSucceeded) {
        Log("NETX_CALLBTL: the second stage did not report * OK *");
        SerialFailure(true);
      }
      break;
    }
    default:
      break;
  }
}

int TVexLoad::NetxErase() {
  TSerCom& port = Port();
  try {
    port.SetBaudRate(kCommandBaud);
    port.Open();
    // A guard word the firmware does not acknowledge does not stop the road:
    // the console is tried all the same.
    for (std::uint32_t word : motor::NETX_GUARD_WORDS) SendNetxControl(word);
  } catch (...) {
    NetxEraseProgress();
    throw;
  }
  NetxEraseProgress();
  return 1;
}

void TVexLoad::NetxEraseProgress() {
  for (int i = 0; i <= 10; ++i) {
    Status(LS_ERASE_PROGRESS, i * 10);
    platform::Sleep(kEraseStepMs);
  }
  TSerCom& port = Port();
  port.SetBaudRate(kConsoleBaud);
  port.SetInQueueSize(kConsoleQueueSize);
  port.Open();
}

void TVexLoad::NetxKnock() {
  TSerCom& port = Port();
  TakeArrived(port);
  port.PutByte('*');
  port.PutByte('#');
  port.Send();
  platform::Sleep(kAfterLineMs);
  TakeArrived(port);
  port.PutByte('\r');
  port.Send();
  platform::Sleep(kAfterLineMs);
  TakeArrived(port);
}

void TVexLoad::NetxTakeWaiting(const std::uint32_t* fillAddress) {
  const std::string waiting = TakeArrived(Port());
  // The console says nothing after an image it took; a refusal that comes
  // after the road has looked is still a refusal of that image.
  if (netxImageAnswerDue && waiting.find('?') != std::string::npos) {
    Log("netX console refused the image late");
    throw 1;
  }
  NetxCheckWrites(waiting, fillAddress);
}

void TVexLoad::NetxCheckWrites(const std::string& text, const std::uint32_t* fillAddress) {
  std::vector<std::uint32_t> a;
  for (const std::string& line : CompleteLines(text)) {
    if (!CommandAtEnd(line, "FILL", {8, 8}, a)) continue;
    // The line being written is judged by its own exchange; an echo of an
    // earlier line that the console took as sent changes nothing.
    if (fillAddress != nullptr && a[0] == *fillAddress) continue;
    const auto known = netxWritten.find(a[0]);
    if (known != netxWritten.end() && known->second == a[1]) continue;
    // A word the road never wrote, or one it wrote with another value: what
    // the netX holds is no longer what the road asked.
    Log("netX console wrote " + Hex(a[0], 8) + " = " + Hex(a[1], 8) + ", which was not asked");
    throw 1;
  }
}

std::string TVexLoad::NetxExchange(const std::string& line, int linesAfterEcho) {
  TSerCom& port = Port();
  SendLine(port, line + "\n");
  const std::uint32_t sent = platform::GetTickCount();
  platform::Sleep(kAfterLineMs);
  std::string text = TakeArrived(port);
  std::uint32_t lastByte = platform::GetTickCount();
  for (;;) {
    const std::vector<std::string> lines = CompleteLines(text);
    const int echo = EchoIndex(lines, line, false);
    if (echo >= 0 && lines.size() - static_cast<std::size_t>(echo) > static_cast<std::size_t>(linesAfterEcho)) break;
    const std::uint32_t now = platform::GetTickCount();
    if (now - sent >= kEchoWaitMs) break;
    if (!lines.empty() && now - lastByte >= kAnswerQuietMs) break;
    platform::Sleep(kAnswerLookMs);
    const std::string more = TakeArrived(port);
    if (!more.empty()) {
      text += more;
      lastByte = platform::GetTickCount();
    }
  }
  // The console answers the next line only after it has finished with the
  // image: a refusal of the image comes before that line's echo.
  if (netxImageAnswerDue) {
    netxImageAnswerDue = false;
    if (text.substr(0, text.find(line)).find('?') != std::string::npos) {
      Log("netX console refused the image late");
      throw 1;
    }
  }
  return text;
}

void TVexLoad::NetxFill(std::uint32_t address, std::uint32_t value) { NetxFillWrite(address, value, false); }

void TVexLoad::NetxFillWrite(std::uint32_t address, std::uint32_t value, bool wakeOnSilence) {
  const std::string line = "FILL " + Hex(address, 8) + " " + Hex(value, 8);
  for (int attempt = 1;; ++attempt) {
    NetxTakeWaiting(&address);
    const std::string reply = NetxExchange(line, 0);
    NetxCheckWrites(reply, &address);
    // The last word the console reports for this address must be the one
    // sent, echoed whole: a line changed on its way in is written again.
    bool written = false;
    std::vector<std::uint32_t> a;
    for (const std::string& l : CompleteLines(reply)) {
      if (CommandAtEnd(l, "FILL", {8, 8}, a) && a[0] == address) written = l == line;
    }
    if (written) {
      netxWritten[address] = value;
      return;
    }
    if (attempt >= kLineTries) throw 1;
    if (wakeOnSilence && attempt == 1 && reply.empty()) {
      Log("netX console silent, knocking again");
      NetxKnock();
    }
    platform::Sleep(kRetryPauseMs);
  }
}

std::uint32_t TVexLoad::NetxDump(std::uint32_t address) {
  const std::string line = "DUMP " + Hex(address, 8);
  for (int attempt = 1;; ++attempt) {
    NetxTakeWaiting(nullptr);
    const std::string reply = NetxExchange(line, 1);
    NetxCheckWrites(reply, nullptr);
    std::uint32_t value = 0;
    if (ParseDumpReply(reply, line, address, value)) return value;
    if (attempt >= kLineTries) throw 1;
    platform::Sleep(kRetryPauseMs);
  }
}

std::uint32_t TVexLoad::AssembleImage(int blockType) {
  imageCrc = 0xFFFF;
  assembledImage = std::vector<std::uint8_t>();
  // The image is assembled in a buffer exactly as long as its payloads; one
  // that the LOAD line cannot state (8 hex digits) or memory cannot hold is
  // refused as an empty image.
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const S_package_block header = blocks.Header(i);
    if (header.type == blockType) total += header.length;
  }
  if (total > 0xFFFFFFFFu) return 0;
  try {
    assembledImage.reserve(static_cast<std::size_t>(total));
  } catch (const std::bad_alloc&) {
    return 0;
  } catch (const std::length_error&) {
    return 0;
  }
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const S_package_block header = blocks.Header(i);
    if (header.type != blockType) continue;
    const std::uint8_t* payload = blocks[i] + RECORD_HEADER_SIZE;
    assembledImage.insert(assembledImage.end(), payload, payload + header.length);
    ++dataBlocksSent;
    if (Terminated()) return 0;
  }
  std::uint32_t crc = 0xFFFF;
  for (std::uint8_t b : assembledImage) crc = Crc16CcittStep(crc, b) & 0xFFFFu;
  imageCrc = static_cast<std::uint16_t>(crc);
  return static_cast<std::uint32_t>(assembledImage.size());
}

void TVexLoad::NetxLoad(std::uint32_t address, bool bootImage) {
  imageLength = 0;
  imageLength = AssembleImage(bootImage ? TYPE_NETXBOOT : TYPE_NETXFMW);
  if (imageLength == 0) {
    platform::ShowMessage("File load error");
    throw 1;
  }
  TSerCom& port = Port();
  const std::string line = "LOAD " + Hex(address, 8) + " " + Hex(imageLength, 8) + " " + Hex(imageCrc, 4);
  // A console that has taken a LOAD takes every byte that follows as image
  // data, so the line is sent again only when the console has plainly not
  // taken one; one that may wait for an image of another place or length
  // gets nothing.
  for (int attempt = 1;; ++attempt) {
    NetxTakeWaiting(nullptr);
    std::string reply = NetxExchange(line, 0);
    NetxCheckWrites(reply, nullptr);
    std::vector<std::string> lines = CompleteLines(reply);
    // A noise byte before the echo comes from the line as the console began
    // to answer; a console that took it into the line refuses the line, and
    // says so, or echoes the image, which stops the load at its first look.
    int echo = EchoIndex(lines, line, true);
    if (echo < 0) {
      std::vector<std::uint32_t> a;
      bool refused = false;
      for (const std::string& l : lines) {
        if (CommandAtEnd(l, "LOAD", {8, 8, 4}, a)) {
          Log("netX console took " + l.substr(l.rfind("LOAD")) + " for " + line);
          throw 1;
        }
        refused |= l.find('?') != std::string::npos;
      }
      // Only a console that says it refused the line has plainly not taken one.
      if (!refused) {
        Log("netX console did not echo " + line);
        throw 1;
      }
    } else {
      platform::Sleep(kAfterLineMs);
      reply += TakeArrived(port);
      lines = CompleteLines(reply);
      bool refused = false;
      for (std::size_t i = static_cast<std::size_t>(echo) + 1; i < lines.size(); ++i) {
        refused |= lines[i].find('?') != std::string::npos;
      }
      if (!refused) {
        // Anything but the end of the echo is the console talking, which
        // the image's first look stops at.
        std::string rest = reply.substr(reply.rfind(line) + line.size());
        rest.erase(std::remove_if(rest.begin(), rest.end(), [](char c) { return c == '\r' || c == '\n'; }), rest.end());
        if (!rest.empty()) throw 1;
        break;
      }
    }
    if (attempt >= kLineTries) throw 1;
    platform::Sleep(kRetryPauseMs);
  }
  port.SetByteMode(false);

  // The console says nothing while it takes the image; anything it does say
  // is an error report that stops the load at once.
  for (std::uint32_t j = 0; j < imageLength; ++j) {
    port.PutByte(assembledImage[j]);
    if (j % kLoadChunk == 0) {
      port.Send();
      if (port.RxCount() > 0 || port.InQueue() > 0) {
        TakeArrived(port);
        throw 1;
      }
      Status(LS_TRANSFER, static_cast<std::intptr_t>(static_cast<std::uint64_t>(j) * 100u / imageLength));
      // The run ends through the state loop; what is left of the image is not sent.
      if (Terminated()) return;
    }
  }
  port.Send();
  Status(LS_TRANSFER, 100);
  platform::Sleep(kAfterLineMs);
  // A refusal behind a noise byte is a refusal all the same.
  if (TakeArrived(port).find('?') != std::string::npos) throw 1;
  netxImageAnswerDue = true;
}

bool TVexLoad::NetxCall(std::uint32_t address, std::uint32_t parameter) {
  TSerCom& port = Port();
  const std::string call = "CALL " + Hex(address, 8) + " " + Hex(parameter, 8);
  NetxTakeWaiting(nullptr);
  SendLine(port, call + "\n");
  platform::Sleep(kAfterLineMs);
  std::string output = TakeArrived(port);

  // The second stage's lines: "#" information, "%" progress with the done
  // and total counts, "*" the final line.
  enum class Field { None, Done, Total };
  bool progress = false;
  bool infoLine = false;
  bool finalLine = false;
  std::string line;
  std::string done;
  std::string totalText;
  std::string echo;  // text outside the stage's lines: the console's echo of the CALL
  Field collecting = Field::None;
  int idle = 0;

  for (;;) {
    for (char c : output) {
      if (c == '%') {
        progress = true;
      } else if (c == '#') {
        infoLine = true;
      } else if (c == '*') {
        // A final line begins at its star: a noise byte before it is no part of it.
        if (!finalLine) line.clear();
        progress = false;
        infoLine = false;
        finalLine = true;
      }
      if (progress) {
        if (c == '\n') {
          std::uint32_t a = 0;
          std::uint32_t b = 0;
          // A garbled progress line reports nothing rather than a wrong figure.
          if (ReadProgressField(done, a) && ReadProgressField(totalText, b)) {
            const std::uint64_t total = b == 0 ? 1u : b;
            Status(LS_NETX_FLASH_PROGRESS, static_cast<std::intptr_t>(static_cast<std::uint64_t>(a) * 100u / total));
          }
          progress = false;
          done.clear();
          totalText.clear();
          collecting = Field::None;
        } else if (c == '\r') {
          collecting = Field::None;
        } else if (c == ' ') {
          collecting = Field::Done;
        } else if (c == '/') {
          collecting = Field::Total;
        } else if (collecting == Field::Done) {
          done.push_back(c);
        } else if (collecting == Field::Total) {
          totalText.push_back(c);
        }
      } else if (infoLine) {
        if (c == '\n') {
          line.clear();
        } else if (c != '\r') {
          line.push_back(c);
        }
      } else if (finalLine) {
        if (c == '\n') {
          // The final line ends the call: only "* OK *" is a success.
          return line == "* OK *";
        }
        if (c != '\r') line.push_back(c);
      } else if (c == '\r' || c == '\n') {
        // The echo: a console that took another CALL runs what the road did
        // not ask, which no stage report can make good.
        std::vector<std::uint32_t> a;
        if (CommandAtEnd(echo, "CALL", {8, 8}, a) && !EndsWith(echo, call)) {
          Log("netX console took " + echo.substr(echo.rfind("CALL")) + " for " + call);
          throw 1;
        }
        echo.clear();
      } else {
        echo.push_back(c);
      }
    }
    if (idle >= kCallIdleLimit || Terminated()) return false;
    if (port.RxCount() > 0 || port.InQueue() > 0) {
      output = TakeArrived(port);
      idle = 0;
    } else {
      output.clear();
      ++idle;
      platform::Sleep(kCallPollMs);
    }
  }
}
