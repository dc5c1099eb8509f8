// Bootloader frames against a scripted bootloader on a pseudo-terminal: the
// bytes of each frame, the reply rules, the block read's check word, the baud
// change and the bootloader info.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "tests/TestClock.h"
#include "loader/Tvexload.h"
#include "loader/shared/Checksums.h"
#include "tests/LoaderPeer.h"

using namespace loadertest;

namespace {

// Makes the protected booterVersion and fpgaChecksumBooter reachable, so tests can preset the
// booter version before a block read and read back the FPGA checksum after the info query.
class FrameLoad : public TVexLoad {
 public:
  using TVexLoad::TVexLoad;
  using TVexLoad::booterVersion;
  using TVexLoad::fpgaChecksumBooter;
  // StopThread runs in the derived destructor, before the TVexLoad part is destroyed.
  ~FrameLoad() override { StopThread(); }
};

// A loader on a fresh line with a scripted bootloader behind it.
struct Bench {
  MappedPty line;
  TSerCom port{kTestPort, 19200, 8192};
  FrameLoad loader{0, &port, nullptr};
  ScriptedPeer peer{line.pty};
};

// Frame(first, data) yields first byte, length, data and a last byte that brings the sum to 0
// modulo 256. For example, Frame(0xA0) is A0 00 60, since 0xA0 + 0x60 = 0x100.
const Bytes kHello = Frame(0xA0);
const Bytes kInfo = Frame(0xA8);

// ---------------------------------------------------------------------------
// Frames the loader sends.

struct SendCase {
  const char* name;
  std::function<void(TVexLoad&)> send;
  Bytes wire;
};

TEST(BootFrame, FramesOnTheWire) {
  Bytes long255(255);
  // Multiplying by the odd number 7 gives 255 distinct bytes, so a dropped or swapped byte changes
  // the comparison. For example, i = 40 gives 283, which truncates to 27.
  for (std::size_t i = 0; i < long255.size(); ++i) long255[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const std::uint8_t baud4 = 4;
  const std::uint8_t serial[4] = {0x12, 0x34, 0x56, 0x78};
  // The first byte of a command frame is 0xA0 plus the command number, so hello is A0, write block
  // is A1 and info is A8. A raw frame sends its first byte unchanged. For set baud 4, AB + 01 + 04
  // + 50 = 0x100.
  const SendCase cases[] = {
      {"hello", [](TVexLoad& l) { l.SendFrame(motor::BL_HELLO, nullptr, 0); }, {0xA0, 0x00, 0x60}},
      {"info", [](TVexLoad& l) { l.SendFrame(motor::BL_INFO, nullptr, 0); }, {0xA8, 0x00, 0x58}},
      {"set baud 4", [&](TVexLoad& l) { l.SendFrame(motor::BL_SET_BAUD, &baud4, 1); }, {0xAB, 0x01, 0x04, 0x50}},
      {"start application", [](TVexLoad& l) { l.SendFrame(motor::BL_START_APP, nullptr, 0); }, {0xA7, 0x00, 0x59}},
      {"raw 0xB3", [](TVexLoad& l) { l.SendRawFrame(0xB3, nullptr, 0); }, {0xB3, 0x00, 0x4D}},
      {"raw 0xB4 with a serial number", [&](TVexLoad& l) { l.SendRawFrame(0xB4, serial, 4); },
       {0xB4, 0x04, 0x12, 0x34, 0x56, 0x78, 0x34}},
      {"255 data bytes", [&](TVexLoad& l) { l.SendFrame(motor::BL_WRITE_BLOCK, long255.data(), 255); },
       Frame(0xA1, long255)},
  };
  for (const SendCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh line and loader, so no byte from an earlier case can reach the peer.
    Bench b;
    ASSERT_TRUE(b.line.ok);
    // A script step is {bytes expected, bytes replied}. Here the peer expects the frame and
    // answers nothing.
    b.peer.Start({{c.wire, {}}});
    c.send(b.loader);
    b.peer.Stop();
    Bytes got = b.peer.Received();
    EXPECT_EQ(got, c.wire);
    // The sum check holds independently of the expected bytes. For the B4 frame the bytes add up
    // to 512.
    unsigned sum = 0;
    for (std::uint8_t x : got) sum += x;
    EXPECT_EQ(sum % 256, 0u) << "every frame adds up to 0 modulo 256";
  }
}

TEST(BootFrame, FrameLongerThan255BytesIsRefusedBeforeAnythingIsQueued) {
  Bench b;
  ASSERT_TRUE(b.line.ok);
  Bytes data(256, 1);
  EXPECT_THROW(b.loader.SendFrame(motor::BL_WRITE_BLOCK, data.data(), 256), TErr);
  // A TxCount of 0 shows that the length limit is checked before any byte reaches the port, since
  // one length byte can only count up to 255.
  EXPECT_EQ(b.port.TxCount(), 0u);
}

// ---------------------------------------------------------------------------
// Replies the loader reads.

enum class Reads { Value, Terr, SerErr };

struct ReplyCase {
  const char* name;
  bool raw;            // ReadRawReply(first) instead of ReadReply(command)
  int command;         // command number, or the raw first byte
  Bytes reply;         // empty: silence
  Reads outcome;
  // ReadReply returns the first data byte, as with 5 from 05 07, or 0 when there are no data.
  int value = 0;
  Bytes out = {};      // data bytes copied out
  const char* text = "";
};

TEST(BootFrame, ReplyRules) {
  const ReplyCase cases[] = {
      {"hello answered", false, 0, {0xA0, 0x00, 0x60}, Reads::Value, 0},
      {"two data bytes", false, 8, {0xA8, 0x02, 0x05, 0x07, 0x4A}, Reads::Value, 5, {0x05, 0x07}},
      {"length byte with high nibble set counts its low nibble only", false, 8, {0xA8, 0x12, 0x05, 0x07, 0x4A},
       Reads::Value, 5, {0x05, 0x07}},
      {"checksum over the whole length byte is wrong", false, 8, {0xA8, 0x12, 0x05, 0x07, 0x3A}, Reads::Terr, 0,
       {}, "Error sending command: 8"},
      {"fifteen data bytes", false, 2,
       Frame(0xA2, {9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}), Reads::Value, 9,
       {9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
      {"wrong first byte", false, 0, {0xA1, 0x00, 0x5F}, Reads::Terr, 0, {}, "Error sending command: 0"},
      {"bad checksum", false, 0, {0xA0, 0x00, 0x61}, Reads::Terr, 0, {}, "Error sending command: 0"},
      {"silence", false, 0, {}, Reads::SerErr, 0, {}, "Error recving data"},
      {"two bytes only", false, 0, {0xA0, 0x00}, Reads::SerErr, 0, {}, "Error recving data"},
      {"data byte missing", false, 8, {0xA8, 0x02, 0x05}, Reads::SerErr, 0, {}, "Error recving data"},
      {"raw serial number", true, 0xB3, Frame(0xB3, {0x78, 0x56, 0x34, 0x12}), Reads::Value, 0x78,
       {0x78, 0x56, 0x34, 0x12}},
      {"raw wrong first byte names the raw byte", true, 0xB3, Frame(0xB4), Reads::Terr, 0, {},
       "Error sending command: 179"},
      {"raw silence", true, 0xB4, {}, Reads::SerErr, 0, {}, "Error recving data"},
  };
  ClockScaleGuard restore;
  // The faster clock shortens the 2000 ms waits of the silent and truncated cases.
  platform::SetClockScale(fwtest::ClockSpeedUp(2.0));
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    ASSERT_TRUE(b.line.ok);
    b.peer.Start({{{}, c.reply}});
    std::uint8_t out[16];
    // The 0xEE fill lets the test spot any byte written past the reply's data.
    std::memset(out, 0xEE, sizeof out);
    Reads got = Reads::Value;
    int value = -1;
    std::string text;
    try {
      // A raw error names the raw first byte in decimal, so 0xB3 appears as 179.
      value = c.raw ? b.loader.ReadRawReply(static_cast<std::uint8_t>(c.command), 2000, out)
                    : b.loader.ReadReply(c.command, 2000, out);
    } catch (const TErr& e) {
      got = Reads::Terr;
      EXPECT_EQ(e.code, 0);
      text = e.Message();
    } catch (const TSerErr& e) {
      got = Reads::SerErr;
      EXPECT_EQ(e.code, 3);
      text = e.Message();
    }
    b.peer.Stop();
    EXPECT_TRUE(b.peer.Received().empty()) << "reading a reply sends nothing";
    // The enum values are compared as ints, and the exception text is printed on a mismatch.
    ASSERT_EQ(static_cast<int>(got), static_cast<int>(c.outcome)) << text;
    if (c.outcome == Reads::Value) {
      EXPECT_EQ(value, c.value);
      EXPECT_EQ(Bytes(out, out + c.out.size()), c.out);
      EXPECT_EQ(out[c.out.size()], 0xEE) << "nothing copied beyond the data";
    } else {
      EXPECT_EQ(text, c.text);
    }
  }
}

// ---------------------------------------------------------------------------
// Block read.

struct BlockCase {
  const char* name;
  int booterVersion;
  bool shiftForm;   // the motor sends the 64-bit shift check, else the complemented CRC-32
  bool corrupt;     // one data byte is changed after the check word was computed
  bool ok;
};

TEST(BootFrame, ReadBlockChoosesTheCheckWordByBooterVersion) {
  const BlockCase cases[] = {
      {"version 49 with CRC-32 complement", 49, false, false, true},
      {"version 50 with shift check", 50, true, false, true},
      {"version 49 given the shift check", 49, true, false, false},
      {"version 50 given the CRC-32 complement", 50, false, false, false},
      {"version 50 with a corrupted byte", 50, true, true, false},
      {"version 0 with a corrupted byte", 0, false, true, false},
  };
  Crc32Init();
  Bytes data(80);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13 + 1);
  const std::uint32_t address = 0x8000;
  // The address 0x8000 goes out low byte first as 00 80 00 00, followed by the length 80.
  const Bytes request = Frame(0xA3, {0x00, 0x80, 0x00, 0x00, 80});

  for (const BlockCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    ASSERT_TRUE(b.line.ok);
    b.loader.booterVersion = c.booterVersion;
    // The check word is taken over the true data, so the corrupt cases send a word that no longer
    // matches.
    const std::uint32_t word = c.shiftForm ? ShiftCheck64(data.data(), 80)
                                           : ~Crc32Update(data.data(), 80);
    Bytes sent = data;
    // Byte 17 has its lowest bit flipped only after the word is computed.
    if (c.corrupt) sent[17] ^= 0x01;
    // The reply is an empty A3 frame (A3 00 5D), followed by the 80 raw data bytes and then the
    // check word, low byte first.
    Bytes reply = Concat({Frame(0xA3), sent,
                          {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
                           static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 24)}});
    b.peer.Start({{request, reply}});
    Bytes buffer(80);
    std::string error;
    try {
      b.loader.ReadBlock(address, buffer.data(), 80);
    } catch (const TErr& e) {
      error = e.Message();
    }
    b.peer.Stop();
    // The request appears exactly once, so a check-word failure leads to no second request.
    EXPECT_EQ(b.peer.Received(), request);
    if (c.ok) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(buffer, data);
    } else {
      // In the failure cases, the test checks only the message.
      EXPECT_EQ(error, "CRC Error in data transfer");
    }
  }
}

// ---------------------------------------------------------------------------
// Baud change.

TEST(BootFrame, SetUpdateBaudOutsideTheTableSendsNothing) {
  // Valid indices run from 0 to 8. Out-of-range ones such as 9, -1 and 100 return without sending
  // anything, raising nothing and changing no rate.
  for (int index : {9, -1, 100}) {
    SCOPED_TRACE(index);
    Bench b;
    ASSERT_TRUE(b.line.ok);
    b.peer.Start({});
    b.loader.SetUpdateBaud(index);
    b.peer.Stop();
    EXPECT_TRUE(b.peer.Received().empty());
    EXPECT_EQ(b.port.GetBaudRate(), 19200);
  }
}

TEST(BootFrame, SetUpdateBaudChangesRateBetweenTheTwoFrames) {
  // Every index of the baud command and the rate it stands for.
  const int rates[] = {2400, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};
  for (int index = 0; index < 9; ++index) {
    SCOPED_TRACE("index " + std::to_string(index));
    Bench b;
    ASSERT_TRUE(b.line.ok);
    const std::uint8_t i = static_cast<std::uint8_t>(index);
    // AB + 01 = 0xAC, and 0x100 - 0xAC = 0x54, so the checksum is 0x54 minus the index. Index 4
    // gives 0x50, matching the send case above.
    const Bytes setBaud{0xAB, 0x01, i, static_cast<std::uint8_t>(0x54 - i)};
    // The set-baud reply is read at the old rate. The greeting that follows is sent and answered
    // at the new rate.
    b.peer.Start({{setBaud, Frame(0xAB)}, {kHello, kHello}});
    b.loader.SetUpdateBaud(index);
    b.peer.Stop();
    EXPECT_EQ(b.peer.Received(), Concat({setBaud, kHello}));
    EXPECT_EQ(b.port.GetBaudRate(), rates[index]);
    EXPECT_EQ(b.line.pty.LineRate(), rates[index]) << "the line itself runs at the new rate";
  }
}

TEST(BootFrame, SetUpdateBaudWithoutGreetingAtTheNewRateStaysThere) {
  Bench b;
  ASSERT_TRUE(b.line.ok);
  // Index 5 stands for 115200. The script answers the baud change but not the greeting that
  // follows it.
  b.peer.Start({{{0xAB, 0x01, 0x05, 0x4F}, Frame(0xAB)}});
  EXPECT_THROW(b.loader.SetUpdateBaud(5), TSerErr);
  b.peer.Stop();
  // After the failed greeting, the port keeps the new rate rather than going back to 19200.
  EXPECT_EQ(b.port.GetBaudRate(), 115200);
}

// ---------------------------------------------------------------------------
// Booter queries.

TEST(BootFrame, BooterQueries) {
  // Data bytes 0 and 1 form the version word, high byte first (0x0102). Byte 2 read as signed is
  // the version (0xF0 gives -16), and byte 3 is the hardware (0x85 gives -123).
  const Bytes info = Frame(0xA8, {0x01, 0x02, 0xF0, 0x85, 0, 0, 0, 0});
  struct QueryCase {
    const char* name;
    std::function<int(TVexLoad&)> query;
    std::vector<PeerStep> script;
    Bytes wire;
    int value;
  };
  const QueryCase cases[] = {
      {"version word", [](TVexLoad& l) { return l.ReadBooterVersionWord(); }, {{kHello, kHello}, {kInfo, info}},
       Concat({kHello, kInfo}), 0x0102},
      {"version is signed", [](TVexLoad& l) { return l.ReadBooterVersion(); }, {{kInfo, info}}, kInfo, -16},
      {"version of a short reply is 0", [](TVexLoad& l) { return l.ReadBooterVersion(); },
       {{kInfo, Frame(0xA8, {0x01, 0x02})}}, kInfo, 0},
      {"hardware is signed", [](TVexLoad& l) { return l.ReadBooterHardware(); }, {{kInfo, info}}, kInfo, -123},
  };
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    ASSERT_TRUE(b.line.ok);
    b.peer.Start(c.script);
    EXPECT_EQ(c.query(b.loader), c.value);
    b.peer.Stop();
    EXPECT_EQ(b.peer.Received(), c.wire);
  }
}

// ---------------------------------------------------------------------------
// Bootloader info.

struct InfoCase {
  const char* name;
  std::uint8_t version;
  std::uint8_t fpgaKind;
  // The serial number comes back as 78 56 34 12 and is written back reversed with 0xB4 as 12 34 56
  // 78.
  Bytes serialReply;  // reply to 0xB3 (version 20 and up)
  bool expectB4;
  bool expectSerErr;
  // In these cases, FPGA kinds 0x10 and 0x20 take the checksum from info bytes 8 and 9, high byte
  // first (BE EF gives 0xBEEF). Kinds 0x00 and 0x30 leave 0.
  std::uint16_t fpgaChecksum;
};

TEST(BootFrame, GetBootloaderInfoByBooterVersion) {
  const Bytes serialRead = Frame(0xB3);
  const Bytes serialWrite = Frame(0xB4, {0x12, 0x34, 0x56, 0x78});
  const Bytes serialOk = Frame(0xB3, {0x78, 0x56, 0x34, 0x12});
  const InfoCase cases[] = {
      {"version 19: info and hello only", 19, 0x00, {}, false, false, 0},
      {"version 20: serial number read and written back", 20, 0x10, serialOk, true, false, 0xBEEF},
      {"version 50, Lattice", 50, 0x20, serialOk, true, false, 0xBEEF},
      {"other FPGA kind has no checksum", 50, 0x30, serialOk, true, false, 0},
      {"short serial number reply: nothing written", 20, 0x10, Frame(0xB3, {0x78, 0x56}), false, true, 0},
  };
  for (const InfoCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    ASSERT_TRUE(b.line.ok);
    // The 0x1111 preset shows that a successful query overwrites the field, even when it writes 0.
    b.loader.fpgaChecksumBooter = 0x1111;
    const Bytes infoReply = Frame(0xA8, {0xAB, 0xCD, c.version, 0x07, 0x00, c.fpgaKind, 0x00, 0x00, 0xBE, 0xEF});
    std::vector<PeerStep> script{{kInfo, infoReply}};
    // The script follows the order in which the loader sends: info, the serial read for versions
    // from 20 up, the write-back, and then the greeting.
    if (c.version >= 20) script.push_back({serialRead, c.serialReply});
    if (c.expectB4) script.push_back({serialWrite, Frame(0xB4)});
    if (!c.expectSerErr) script.push_back({kHello, kHello});
    b.peer.Start(script);

    std::uint8_t info[128] = {};
    // The sentinel at byte 8 shows that only the first eight info bytes are copied into the
    // caller's buffer.
    info[8] = 0x99;
    int result = -1;
    bool serErr = false;
    try {
      result = b.loader.GetBootloaderInfo(info);
    } catch (const TSerErr& e) {
      serErr = true;
      // A serial reply with only two data bytes ends the query with a receive error (code 3),
      // before the write-back and the greeting.
      EXPECT_EQ(e.code, 3);
    }
    b.peer.Stop();

    Bytes wire = kInfo;
    if (c.version >= 20) wire = Concat({wire, serialRead});
    if (c.expectB4) wire = Concat({wire, serialWrite});
    if (!c.expectSerErr) wire = Concat({wire, kHello});
    EXPECT_EQ(b.peer.Received(), wire);
    EXPECT_EQ(serErr, c.expectSerErr);
    if (!c.expectSerErr) {
      EXPECT_EQ(result, 1);
      EXPECT_EQ(b.loader.fpgaChecksumBooter, c.fpgaChecksum);
    }
    const std::uint8_t first8[8] = {0xAB, 0xCD, c.version, 0x07, 0x00, c.fpgaKind, 0x00, 0x00};
    EXPECT_EQ(0, std::memcmp(info, first8, 8)) << "the first eight info bytes are kept";
    EXPECT_EQ(info[8], 0x99) << "only eight bytes are copied";
  }
}

TEST(BootFrame, GetBootloaderInfoReusesFilledBufferAndRefusesNull) {
  Bench b;
  ASSERT_TRUE(b.line.ok);
  b.peer.Start({});
  std::uint8_t info[128] = {};
  // With byte 2 already non-zero, the buffer is taken as filled and the call returns 1 without any
  // traffic. A null buffer returns 0.
  info[2] = 15;
  EXPECT_EQ(b.loader.GetBootloaderInfo(info), 1);
  EXPECT_EQ(b.loader.GetBootloaderInfo(nullptr), 0);
  b.peer.Stop();
  EXPECT_TRUE(b.peer.Received().empty());
}

}  // namespace
