// Motor register telegrams against a scripted motor on a pseudo-terminal:
// the bytes each operation puts on the line, and how it reads each answer.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "loader/Tvexload.h"
#include "platform/Exception.h"
#include "tests/LoaderPeer.h"

using namespace loadertest;

namespace {

// Each kind names how a case ends: Value means run returned normally and its result must equal
// value, Int1 means it threw the int 1, Exception means a platform::Exception whose message must
// equal text, and SerErr means a TSerErr with code 3 whose message must equal text.
enum class Outcome { Value, Int1, Exception, SerErr };

// One row of the table: the scripted peer waits until request has arrived, then answers with
// reply, and the test checks both the bytes it received and the outcome.
struct FrameCase {
  const char* name;
  std::function<std::int64_t(TVexLoad&)> run;
  Bytes request;  // exactly what must appear on the line
  Bytes reply;    // what the motor answers once the request is in (empty: silence)
  Outcome outcome;
  std::int64_t value = 0;    // Value
  const char* text = "";     // Exception and SerErr texts
};

// Expected message when a command echo or a complement does not match; the "wrong command echo"
// and both "bad complement" rows end with it.
const char* const kWrongByte = "Forkert data modtaget";
const char* const kEndSync =
    "ComThread::GetEndSync - did not receive expected End Sync sequence (0xAA, 0xAA) from motor.";

// The read request for register 152 of address 255 and a reply to it.
const Bytes kReadSerial = Telegram(0x50, {0xFF, 152});
// Builds a read reply as the cases expect it: first field 0, the register echoed, the data count
// n, then the data bytes, least significant first.
Bytes ReadReplyOf(std::uint8_t reg, std::initializer_list<std::uint8_t> data) {
  Bytes fields{0, reg, static_cast<std::uint8_t>(data.size())};
  fields.insert(fields.end(), data.begin(), data.end());
  return Telegram(0x52, fields);
}

// Replaces one byte of a copy (a corrupted reply).
Bytes With(Bytes b, std::size_t index, std::uint8_t value) {
  b[index] = value;
  return b;
}

// Keeps the first n bytes of a telegram, to simulate a reply the motor stops sending partway
// through.
Bytes Head(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }

// The acknowledge: exactly three 0x11 bytes. The rows show that two bytes, a different byte among
// the three, or an extra byte after them all count as a refusal.
const Bytes kAck{0x11, 0x11, 0x11};
const Bytes kModuleDefaults{0x83, 0x83, 0x83, 0xFF, 0x00, 0x08, 0xF7, 0x02, 0xFD, 0x00, 0xFF, 0x00, 0xFF,
                            0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x12, 0xED, 0xAA, 0xAA};

// The flag selects the width: with true an n=2 reply reads unsigned (0x8234 = 33332); with false
// the low 16 bits are sign-extended (0x8234 gives 33332 - 65536 = -32204, and FE FF gives -2).
std::int64_t ReadLong(TVexLoad& l, int reg) { return l.ReadRegister(0xFF, reg, true); }
std::int64_t ReadShort(TVexLoad& l, int reg) { return l.ReadRegister(0xFF, reg, false); }

std::vector<FrameCase> Cases() {
  // 256 goes out as n=4 and the bytes 00 01 00 00, least significant first.
  const Bytes write256 = Telegram(0x52, {0xFF, 2, 4, 0x00, 0x01, 0x00, 0x00});
  // A 16-bit write of 0x12345678 keeps only the low half, sent as 0x78, 0x56.
  const Bytes write16 = Telegram(0x52, {0xFF, 7, 2, 0x78, 0x56});
  const Bytes command54 = Telegram(0x54, {0xFF});
  const Bytes netx = Telegram(0x83, {0xFF, 8, 0x02, 0, 0, 0, 0xA5, 0x5A, 0x12, 0x34});
  // n = 6: the reader takes four data bytes; the fifth stands where the end sync should be.
  const Bytes sixBytes = ReadReplyOf(152, {1, 2, 3, 4, 5, 6});
  // Builds a command-only telegram by hand; WaitAck throws the int 1 when the acknowledge is
  // missing or wrong.
  auto command = [](TVexLoad& l) {
    l.SendCommandByte(0x54);
    l.SendByteWithComplement(0xFF);
    l.SendEndSync();
    l.WaitAck();
    return std::int64_t{0};
  };
  // Unlike a write, the module command reports a refusal as -1 instead of throwing.
  auto module = [](TVexLoad& l) { return std::int64_t{l.SendModuleCommand(0x02000000, 0x00000012)}; };
  // Silence counts as success here (0); only a wrong acknowledge byte gives -1.
  auto netxControl = [](TVexLoad& l) { return std::int64_t{l.SendNetxControl(0xA55A1234)}; };
  auto write = [](TVexLoad& l) {
    l.WriteRegister(0xFF, 2, true, 256);
    return std::int64_t{0};
  };

  // Byte offsets in the corrupted rows: 0 to 2 hold the command, 3 and 4 the first field and its
  // complement, 5 and 6 the register echo and its complement, 7 and 8 the count, then 9 and 10 the
  // first data byte and its complement. With one data byte, the end sync sits at 11 and 12.
  // Head(..., 10) therefore cuts just before the first data byte's complement.
  return {
      // Module command: the exact 25 bytes, and what counts as accepted.
      {"module command accepted", module, kModuleDefaults, kAck, Outcome::Value, 0},
      {"module command one wrong byte", module, kModuleDefaults, {0x11, 0x22, 0x11}, Outcome::Value, -1},
      {"module command short acknowledge", module, kModuleDefaults, {0x11, 0x11}, Outcome::Value, -1},
      {"module command wrong byte after the three", module, kModuleDefaults, {0x11, 0x11, 0x11, 0x22},
       Outcome::Value, -1},
      {"module command silence", module, kModuleDefaults, {}, Outcome::Value, -1},
      {"netX control silence", netxControl, netx, {}, Outcome::Value, 0},
      {"netX control acknowledged", netxControl, netx, kAck, Outcome::Value, 0},
      {"netX control wrong byte", netxControl, netx, {0x11, 0x05, 0x11}, Outcome::Value, -1},

      // Read replies.
      {"read n=0", [](TVexLoad& l) { return ReadLong(l, 152); }, kReadSerial, ReadReplyOf(152, {}),
       Outcome::Value, 0},
      {"read n=1", [](TVexLoad& l) { return ReadShort(l, 152); }, kReadSerial, ReadReplyOf(152, {0xF0}),
       Outcome::Value, 240},
      {"read n=2 signed", [](TVexLoad& l) { return ReadShort(l, 152); }, kReadSerial,
       ReadReplyOf(152, {0x34, 0x82}), Outcome::Value, -32204},
      {"read n=2 unsigned", [](TVexLoad& l) { return ReadLong(l, 152); }, kReadSerial,
       ReadReplyOf(152, {0x34, 0x82}), Outcome::Value, 33332},
      {"read n=4 least significant first", [](TVexLoad& l) { return ReadLong(l, 152); }, kReadSerial,
       ReadReplyOf(152, {0x78, 0x56, 0x34, 0x12}), Outcome::Value, 0x12345678},
      {"read n=4 short keeps the low half signed", [](TVexLoad& l) { return ReadShort(l, 152); }, kReadSerial,
       ReadReplyOf(152, {0xFE, 0xFF, 0x34, 0x12}), Outcome::Value, -2},
      {"read n=6 is read as 4", [](TVexLoad& l) { return ReadLong(l, 152); }, kReadSerial, sixBytes,
       Outcome::Exception, 0, kEndSync},
      {"register above 255 sent as its low byte", [](TVexLoad& l) { return ReadLong(l, 300); },
       Telegram(0x50, {0xFF, 44}), ReadReplyOf(44, {1, 0, 0, 0}), Outcome::Int1},
      {"register echo differs", [](TVexLoad& l) { return ReadLong(l, 152); }, kReadSerial,
       ReadReplyOf(153, {1, 0, 0, 0}), Outcome::Int1},
      {"first reply field not 0", [](TVexLoad& l) { return ReadLong(l, 152); }, kReadSerial,
       Telegram(0x52, {1, 152, 1, 5}), Outcome::Int1},
      {"wrong command echo", [](TVexLoad& l) { return ReadLong(l, 152); }, kReadSerial,
       Telegram(0x50, {0, 152, 1, 5}), Outcome::Exception, 0, kWrongByte},
      {"bad complement", [](TVexLoad& l) { return ReadLong(l, 152); }, kReadSerial,
       With(ReadReplyOf(152, {5}), 6, 0x66), Outcome::Exception, 0, kWrongByte},
      {"bad complement of a data byte", [](TVexLoad& l) { return ReadLong(l, 152); }, kReadSerial,
       With(ReadReplyOf(152, {5}), 10, 0x00), Outcome::Exception, 0, kWrongByte},
      {"wrong end sync", [](TVexLoad& l) { return ReadLong(l, 152); }, kReadSerial,
       With(ReadReplyOf(152, {5}), 12, 0xAB), Outcome::Exception, 0, kEndSync},
      {"read silence", [](TVexLoad& l) { return ReadLong(l, 152); }, kReadSerial, {}, Outcome::SerErr, 0,
       "Error recving data"},
      {"read reply cut after the header", [](TVexLoad& l) { return ReadLong(l, 152); }, kReadSerial,
       Head(ReadReplyOf(152, {1, 2}), 10), Outcome::SerErr, 0,
       "Error recving data"},

      // Writes and command-only telegrams: the acknowledge.
      {"write 32-bit acknowledged", write, write256, kAck, Outcome::Value, 0},
      {"write 16-bit sends n=2 and the two low bytes",
       [](TVexLoad& l) {
         l.WriteRegister(0xFF, 7, false, 0x12345678);
         return std::int64_t{0};
       },
       write16, kAck, Outcome::Value, 0},
      {"write short acknowledge", write, write256, {0x11, 0x11}, Outcome::Int1},
      {"write wrong acknowledge byte", write, write256, {0x11, 0x12, 0x11}, Outcome::Int1},
      {"write silence", write, write256, {}, Outcome::Int1},
      {"command-only telegram acknowledged", command, command54, kAck, Outcome::Value, 0},
      {"command-only telegram silence", command, command54, {}, Outcome::Int1},
  };
}

// Each row gets a fresh pseudo-terminal, port and loader, so bytes left from one row cannot reach
// the next.
TEST(MotorFrame, TableOfTelegramsAndTheirFaults) {
  // The silent cases wait out the port's read time-outs; a faster clock keeps
  // them short while the scripted motor still answers well within them.
  ClockScaleGuard restore;
  platform::SetClockScale(2.0);
  for (const FrameCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    MappedPty line;
    ASSERT_TRUE(line.ok);
    TSerCom port(kTestPort, 19200, 8192);
    TVexLoad loader(0, &port, nullptr);
    ScriptedPeer peer(line.pty);
    peer.Start({{c.request, c.reply}});

    std::int64_t value = 0;
    Outcome got = Outcome::Value;
    std::string text;
    try {
      value = c.run(loader);
    } catch (int i) {
      EXPECT_EQ(i, 1);
      got = Outcome::Int1;
    } catch (const platform::Exception& e) {
      got = Outcome::Exception;
      text = e.Message();
    } catch (const TSerErr& e) {
      got = Outcome::SerErr;
      EXPECT_EQ(e.code, 3);
      text = e.Message();
    }
    peer.Stop();

    // Checked before the outcome, so a mismatch in the bytes on the line shows up even when the
    // outcome is wrong too.
    EXPECT_EQ(peer.Received(), c.request) << "bytes on the line";
    // ASSERT returns from the whole test, so the rows after a failing row are not run.
    ASSERT_EQ(static_cast<int>(got), static_cast<int>(c.outcome)) << "kind of outcome (text: " << text << ")";
    if (c.outcome == Outcome::Value) {
      EXPECT_EQ(value, c.value);
    } else if (c.outcome == Outcome::Exception || c.outcome == Outcome::SerErr) {
      EXPECT_EQ(text, c.text);
    }
  }
}

// The fields of a telegram stay queued until the end sync sends them together.
TEST(MotorFrame, FieldsAreQueuedUntilTheEndSync) {
  MappedPty line;
  ASSERT_TRUE(line.ok);
  TSerCom port(kTestPort, 19200, 8192);
  TVexLoad loader(0, &port, nullptr);
  loader.SendCommandByte(0x55);
  loader.SendByteWithComplement(0x00);
  // The command is repeated three times, plus one field and its complement: 3 + 2 = 5 queued
  // bytes.
  EXPECT_EQ(port.TxCount(), 5u) << "command three times, field and complement";
  EXPECT_FALSE(line.pty.WaitReadable(20)) << "nothing sent before the end sync";
  loader.SendEndSync();
  // The end sync flushes the queue, so the transmit count returns to zero.
  EXPECT_EQ(port.TxCount(), 0u);
  // 7 bytes: three command bytes, the field pair and the two end sync bytes.
  EXPECT_EQ(line.pty.Read(7, 500), Telegram(0x55, {0x00}));
  EXPECT_TRUE(line.pty.ReadUntilQuiet(20).empty());
}

// A field read with an empty receive ring does not wait for the line.
TEST(MotorFrame, FieldReadOnEmptyRingRaisesNoData) {
  MappedPty line;
  ASSERT_TRUE(line.ok);
  TSerCom port(kTestPort, 19200, 8192);
  TVexLoad loader(0, &port, nullptr);
  try {
    // Throws at once with code 3 and "No Data", while the "read silence" row in the table waits
    // for the port's time-out and ends with "Error recving data".
    loader.ReadByteWithComplement();
    FAIL() << "no exception";
  } catch (const TSerErr& e) {
    EXPECT_EQ(e.code, 3);
    EXPECT_STREQ(e.Message(), "No Data");
  }
}

}  // namespace
