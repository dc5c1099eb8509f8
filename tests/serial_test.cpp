// The serial port over a pseudo-terminal: the port opens the slave through
// COM<n>, the test plays the motor on the master end. Each pair starts as the
// kernel sets up a new terminal, so the port has to make the line raw itself.
#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/PortNames.h"
#include "platform/Pty.h"
#include "platform/SerialLine.h"
#include "serial/Tutil.h"
#include "tests/PtyPair.h"
#include "tests/TestClock.h"

namespace {

using platform::CommTimeouts;
using platform::LineResult;
using platform::MAXDWORD;

// Sped-up clock for one test; always back to real time afterwards.
struct ClockScale {
  explicit ClockScale(double scale) { platform::SetClockScale(scale); }
  ~ClockScale() { platform::SetClockScale(1.0); }
};

template <typename F>
void ExpectSerErr(F&& action, int code, const std::string& text) {
  try {
    action();
    ADD_FAILURE() << "no TSerErr; expected (" << code << ", \"" << text << "\")";
  } catch (const TSerErr& e) {
    EXPECT_EQ(e.code, code) << e.Message();
    EXPECT_STREQ(e.Message(), text.c_str());
  }
}

std::vector<std::uint8_t> AllByteValues() {
  std::vector<std::uint8_t> v(256);
  std::iota(v.begin(), v.end(), static_cast<std::uint8_t>(0));
  return v;
}

std::vector<std::uint8_t> Pattern(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 7 + seed) & 0xFF);
  return v;
}

bool SameTimeouts(const CommTimeouts& a, const CommTimeouts& b) {
  return a.ReadIntervalTimeout == b.ReadIntervalTimeout && a.ReadTotalTimeoutMultiplier == b.ReadTotalTimeoutMultiplier &&
         a.ReadTotalTimeoutConstant == b.ReadTotalTimeoutConstant &&
         a.WriteTotalTimeoutMultiplier == b.WriteTotalTimeoutMultiplier &&
         a.WriteTotalTimeoutConstant == b.WriteTotalTimeoutConstant;
}

std::string Show(const CommTimeouts& t) {
  return std::to_string(t.ReadIntervalTimeout) + "/" + std::to_string(t.ReadTotalTimeoutMultiplier) + "/" +
         std::to_string(t.ReadTotalTimeoutConstant) + "/" + std::to_string(t.WriteTotalTimeoutMultiplier) + "/" +
         std::to_string(t.WriteTotalTimeoutConstant);
}

// Waits (bounded) until the port's driver holds at least n bytes.
bool WaitForInQueue(TSerCom& port, unsigned n) {
  for (int i = 0; i < 2000; ++i) {
    if (port.InQueue() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

class SerialPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty.CreateAsTerminal());
    ASSERT_TRUE(platform::MapPortToDevice(7, pty.SlavePath()));
  }
  void TearDown() override { platform::UnmapPort(7); }

  // Built the way the console program builds it: 9600, then port and 19200, then Open.
  static std::unique_ptr<TSerCom> OpenPort(unsigned bufferSize = 8192) {
    auto port = std::make_unique<TSerCom>(7, 9600, bufferSize);
    port->SetPort(7);
    port->SetBaudRate(19200);
    port->Open();
    return port;
  }

  platform::PseudoTerminal pty;
};

TEST(SerialErrorRecords, LongTextsAreCutTo199Characters) {
  const std::string longText(250, 'x');
  TSerErr ser(3, longText.c_str());
  TErr err(5, longText);
  TErr errC(6, longText.c_str());
  EXPECT_EQ(std::string(ser.Message()), longText.substr(0, 199));
  EXPECT_EQ(std::string(err.Message()), longText.substr(0, 199));
  EXPECT_EQ(std::string(errC.Message()), longText.substr(0, 199));
  EXPECT_EQ(ser.message[199], '\0');
  EXPECT_EQ(ser.code, 3);
  EXPECT_EQ(err.code, 5);
  TSerErr shortText(1, "Error opening port");
  EXPECT_STREQ(shortText.Message(), "Error opening port");
}

TEST_F(SerialPortTest, OpensByComNumberAndReopensWithEmptyRings) {
  auto port = OpenPort();
  ASSERT_TRUE(port->IsOpen());
  EXPECT_EQ(port->GetPort(), 7);
  EXPECT_EQ(pty.LineRate(), 19200);

  ASSERT_TRUE(pty.Write("abc"));
  port->Receive(3);
  port->PutByte('q');
  EXPECT_EQ(port->RxCount(), 3u);
  EXPECT_EQ(port->TxCount(), 1u);

  // Open on an open port closes and reopens it; both counts start again at 0.
  port->Open();
  EXPECT_TRUE(port->IsOpen());
  EXPECT_EQ(port->RxCount(), 0u);
  EXPECT_EQ(port->TxCount(), 0u);

  port->Close();
  EXPECT_FALSE(port->IsOpen());
  port->Close();  // a second Close does nothing
  EXPECT_FALSE(port->IsOpen());
  port->Open();
  ASSERT_TRUE(port->IsOpen());
  ASSERT_TRUE(pty.Write("z"));
  EXPECT_EQ(port->ReadByte(0), 'z');
  port->PutByte('k');
  port->Send();
  EXPECT_EQ(pty.Read(1), std::vector<std::uint8_t>{'k'});
}

TEST_F(SerialPortTest, SecondOpenOfTheSamePortIsRefusedUntilTheFirstLetsGo) {
  auto first = OpenPort();
  TSerCom second(7, 19200, 8192);
  // Even in the same process and as root: the device is held exclusively.
  ExpectSerErr([&] { second.Open(); }, 1, "Error opening port");
  EXPECT_FALSE(second.IsOpen());
  first->Close();
  second.Open();
  EXPECT_TRUE(second.IsOpen());
}

TEST_F(SerialPortTest, MissingDeviceCannotBeOpened) {
  ASSERT_TRUE(platform::MapPortToDevice(9, "/nonexistent/tty-for-flashwright"));
  TSerCom port(9, 19200, 8192);
  ExpectSerErr([&] { port.Open(); }, 1, "Error opening port");
  EXPECT_FALSE(port.IsOpen());
  platform::UnmapPort(9);
}

TEST_F(SerialPortTest, PortNumbersUpTo256AreTriedAndAboveAreRefused) {
  // 257 is refused before any device is looked at, even one that would open.
  ASSERT_TRUE(platform::MapPortToDevice(257, pty.SlavePath()));
  TSerCom above(257, 19200, 8192);
  ExpectSerErr([&] { above.Open(); }, 1, "Invalid port number");
  EXPECT_FALSE(above.IsOpen());
  platform::UnmapPort(257);

  ASSERT_TRUE(platform::MapPortToDevice(256, pty.SlavePath()));
  TSerCom top(256, 19200, 8192);
  top.Open();
  EXPECT_TRUE(top.IsOpen());
  top.Close();
  platform::UnmapPort(256);

  TSerCom zero(0, 19200, 8192);
  ExpectSerErr([&] { zero.Open(); }, 1, "Error opening port");
}

TEST_F(SerialPortTest, AllByteValuesPassBothWaysWhateverTheDriverHeld) {
  // Leave the line cooked, as a terminal would have it: echo, line editing,
  // signals, XON/XOFF and CR/LF translation all on.
  platform::LineMode cooked;
  ASSERT_TRUE(pty.GetLineMode(cooked));
  cooked.crToNl = cooked.xonXoffOutput = cooked.xonXoffInput = cooked.nlToCr = cooked.stripHighBit = true;
  cooked.postProcess = cooked.nlToCrNl = true;
  cooked.echo = cooked.canonical = cooked.signals = cooked.extended = true;
  ASSERT_TRUE(pty.SetLineMode(cooked));

  auto port = OpenPort();
  const std::vector<std::uint8_t> all = AllByteValues();

  // Peer to host first: an XOFF (0x13) that reached the driver would stop our output below.
  ASSERT_TRUE(pty.Write(all));
  port->Receive(256);
  std::vector<std::uint8_t> got;
  for (int i = 0; i < 256; ++i) got.push_back(port->TakeByte());
  EXPECT_EQ(got, all);
  EXPECT_TRUE(pty.ReadUntilQuiet(30).empty()) << "the line echoed received bytes";

  enum class Way { WriteBlock, QueueAndSend, ByteMode };
  for (Way way : {Way::WriteBlock, Way::QueueAndSend, Way::ByteMode}) {
    SCOPED_TRACE(static_cast<int>(way));
    port->SetByteMode(way == Way::ByteMode);
    if (way == Way::WriteBlock) {
      port->WriteBlock(all.data(), static_cast<unsigned>(all.size()));
    } else {
      for (std::uint8_t b : all) port->PutByte(b);
      port->Send();
    }
    EXPECT_EQ(port->TxCount(), 0u);
    EXPECT_EQ(pty.Read(256), all);
    EXPECT_TRUE(pty.ReadUntilQuiet(20).empty()) << "more bytes than were sent";
  }
}

TEST_F(SerialPortTest, RefusedBaudRateReportsItAndLeavesTheLineAt19200) {
  auto port = OpenPort();
  port->SetBaudRate(115200);
  ASSERT_EQ(pty.LineRate(), 115200);
  port->SetFixedTimeouts(777);

  ExpectSerErr([&] { port->SetBaudRate(14400); }, 2, "Unsupported baud rate 14400");
  EXPECT_EQ(port->GetBaudRate(), 14400);
  EXPECT_EQ(pty.LineRate(), 19200);
  EXPECT_TRUE(port->IsOpen());
  // The time-outs are not touched on this path.
  CommTimeouts fixed{777, 1, 777, 1, 777};
  EXPECT_TRUE(SameTimeouts(port->CurrentTimeouts(), fixed)) << Show(port->CurrentTimeouts());

  // The line still works at 19200.
  ASSERT_TRUE(pty.Write("ok"));
  port->Receive(2);
  EXPECT_EQ(port->TakeByte(), 'o');
}

TEST_F(SerialPortTest, RefusedBaudRateDuringOpenLeavesTheDeviceFree) {
  TSerCom port(7, 14400, 8192);
  ExpectSerErr([&] { port.Open(); }, 2, "Unsupported baud rate 14400");
  EXPECT_FALSE(port.IsOpen());
  // Nothing holds the device any more: another object and then this one open it.
  {
    TSerCom other(7, 19200, 8192);
    other.Open();
    EXPECT_TRUE(other.IsOpen());
  }
  port.SetBaudRate(9600);
  port.Open();
  EXPECT_TRUE(port.IsOpen());
  EXPECT_EQ(pty.LineRate(), 9600);
}

TEST_F(SerialPortTest, TimeoutTable) {
  enum class Mode { Enabled, Disabled, Fixed };
  struct Row {
    int baud;
    int factor;
    Mode mode;
    unsigned fixedMs;
    CommTimeouts expected;
  };
  const Row rows[] = {
      {2400, 1, Mode::Enabled, 0, {200, 5, 200, 5, 100}},
      {9600, 1, Mode::Enabled, 0, {200, 2, 200, 2, 100}},
      {19200, 1, Mode::Enabled, 0, {200, 1, 200, 1, 100}},
      {921600, 1, Mode::Enabled, 0, {200, 1, 200, 1, 100}},
      {2400, 40, Mode::Enabled, 0, {8000, 5, 8000, 5, 4000}},
      {9600, 40, Mode::Enabled, 0, {8000, 2, 8000, 2, 4000}},
      {19200, 40, Mode::Enabled, 0, {8000, 1, 8000, 1, 4000}},
      {9600, 40, Mode::Disabled, 0, {MAXDWORD, 0, 0, 2, 4000}},
      {2400, 1, Mode::Disabled, 0, {MAXDWORD, 0, 0, 5, 100}},
      {19200, 1, Mode::Disabled, 0, {MAXDWORD, 0, 0, 1, 100}},
      {9600, 40, Mode::Fixed, 500, {500, 1, 500, 1, 500}},
      {2400, 1, Mode::Fixed, 3000, {3000, 1, 3000, 1, 3000}},
  };
  auto port = OpenPort();
  for (const Row& row : rows) {
    SCOPED_TRACE("baud " + std::to_string(row.baud) + " factor " + std::to_string(row.factor) + " mode " +
                 std::to_string(static_cast<int>(row.mode)));
    port->SetTimeoutFactor(row.factor);
    port->SetBaudRate(row.baud);  // applies SetTimeouts(true) with the new rate
    if (row.mode == Mode::Enabled) port->SetTimeouts(true);
    if (row.mode == Mode::Disabled) port->SetTimeouts(false);
    if (row.mode == Mode::Fixed) port->SetFixedTimeouts(row.fixedMs);
    EXPECT_TRUE(SameTimeouts(port->CurrentTimeouts(), row.expected))
        << Show(port->CurrentTimeouts()) << " expected " << Show(row.expected);
  }
}

TEST_F(SerialPortTest, BaudRateOfZeroOrBelowGivesMultiplierOne) {
  auto port = OpenPort();
  for (int baud : {0, -9600}) {
    SCOPED_TRACE(baud);
    ExpectSerErr([&] { port->SetBaudRate(baud); }, 2, "Unsupported baud rate " + std::to_string(baud));
    EXPECT_EQ(port->GetBaudRate(), baud);
    port->SetTimeouts(true);
    CommTimeouts expected{200, 1, 200, 1, 100};
    EXPECT_TRUE(SameTimeouts(port->CurrentTimeouts(), expected)) << Show(port->CurrentTimeouts());
  }
}

TEST_F(SerialPortTest, SetPortStoresOnAClosedPortAndReopensAnOpenOne) {
  platform::PseudoTerminal other;
  ASSERT_TRUE(other.CreateAsTerminal());
  ASSERT_TRUE(platform::MapPortToDevice(8, other.SlavePath()));

  TSerCom closed(7, 19200, 8192);
  closed.SetPort(8);
  EXPECT_EQ(closed.GetPort(), 8);
  EXPECT_FALSE(closed.IsOpen());

  auto port = OpenPort();
  port->SetPort(8);
  EXPECT_TRUE(port->IsOpen());
  EXPECT_EQ(port->GetPort(), 8);
  port->PutByte('8');
  port->Send();
  EXPECT_EQ(other.Read(1), std::vector<std::uint8_t>{'8'});
  EXPECT_TRUE(pty.ReadUntilQuiet(20).empty());
  // COM7 was let go.
  TSerCom seven(7, 19200, 8192);
  seven.Open();
  EXPECT_TRUE(seven.IsOpen());
  platform::UnmapPort(8);
}

TEST_F(SerialPortTest, ShortReceiveRaisesAndLeavesTheRingAsItWas) {
  ClockScale fast(10);
  auto port = OpenPort();
  ASSERT_TRUE(pty.Write("AB"));
  port->Receive(2);
  ASSERT_EQ(port->RxCount(), 2u);

  ASSERT_TRUE(pty.Write("123456"));
  ASSERT_TRUE(WaitForInQueue(*port, 6));
  ExpectSerErr([&] { port->Receive(12); }, 3, "Error recving data");
  EXPECT_EQ(port->RxCount(), 2u);
  EXPECT_EQ(port->InQueue(), 0u) << "the bytes of the failed read are dropped";
  EXPECT_EQ(port->TakeByte(), 'A');
  EXPECT_EQ(port->TakeByte(), 'B');
  EXPECT_EQ(port->PopByte(), -1);
}

TEST_F(SerialPortTest, ReadByteTakesFromTheRingFirstAndRaisesOnASilentLine) {
  ClockScale fast(10);
  auto port = OpenPort();
  ASSERT_TRUE(pty.Write("xy"));
  port->Receive(2);
  ASSERT_TRUE(pty.Write("z"));
  ASSERT_TRUE(WaitForInQueue(*port, 1));
  EXPECT_EQ(port->ReadByte(12345), 'x');
  EXPECT_EQ(port->ReadByte(0), 'y');
  EXPECT_EQ(port->InQueue(), 1u) << "bytes in the ring are returned without I/O";
  EXPECT_EQ(port->ReadByte(0), 'z');

  // A silent line: the read ends short under the time-outs; "No Data" would be wrong.
  const std::uint32_t start = platform::GetTickCount();
  ExpectSerErr([&] { port->ReadByte(0); }, 3, "Error recving data");
  const std::uint32_t elapsed = platform::GetTickCount() - start;
  EXPECT_GE(elapsed, 200u);  // 1 x 1 + 200 at 19200 baud
  EXPECT_LT(elapsed, 2000u);
}

TEST_F(SerialPortTest, TakeByteAndPopByteOnAnEmptyRing) {
  TSerCom port(7, 19200, 8192);
  ExpectSerErr([&] { port.TakeByte(); }, 3, "No Data");
  EXPECT_EQ(port.PopByte(), -1);
  auto open = OpenPort();
  ASSERT_TRUE(pty.Write(std::vector<std::uint8_t>{0xFF}));
  open->Receive(1);
  EXPECT_EQ(open->PopByte(), 255);
  EXPECT_EQ(open->PopByte(), -1);
  ExpectSerErr([&] { open->TakeByte(); }, 3, "No Data");
}

TEST_F(SerialPortTest, TransmitRingHoldsBufferSizeLessOneBytes) {
  auto port = OpenPort();
  // A write has the port's 2000 ms wait to leave the line: 8191 bytes take
  // 4.3 s at 19200 baud, 89 ms at 921600.
  port->SetBaudRate(921600);
  const std::vector<std::uint8_t> data = Pattern(8191, 3);
  for (std::uint8_t b : data) port->PutByte(b);
  EXPECT_EQ(port->TxCount(), 8191u);
  ExpectSerErr([&] { port->PutByte(0xAA); }, 3, "Output buffer overflow");
  EXPECT_EQ(port->TxCount(), 8191u);

  std::vector<std::uint8_t> received;
  std::thread reader([&] { received = pty.Read(8191); });
  port->Send();
  reader.join();
  EXPECT_EQ(port->TxCount(), 0u);
  EXPECT_EQ(received, data);
  EXPECT_TRUE(pty.ReadUntilQuiet(20).empty()) << "the refused byte went out";
}

TEST_F(SerialPortTest, WriteBlockSendsQueuedBytesFirstAndRefusesOversizedBlocks) {
  auto port = OpenPort();
  port->SetBaudRate(921600);  // every block leaves within the port's 2000 ms wait
  port->PutByte('q');
  port->PutByte('r');
  const std::vector<std::uint8_t> block = Pattern(4098, 11);
  std::vector<std::uint8_t> received;
  std::thread reader([&] { received = pty.Read(4100); });
  port->WriteBlock(block.data(), static_cast<unsigned>(block.size()));
  reader.join();
  std::vector<std::uint8_t> expected{'q', 'r'};
  expected.insert(expected.end(), block.begin(), block.end());
  EXPECT_EQ(received, expected);

  // A block of exactly the stage limit still goes out whole.
  const std::vector<std::uint8_t> full = Pattern(8192, 5);
  reader = std::thread([&] { received = pty.Read(8192); });
  port->WriteBlock(full.data(), 8192);
  reader.join();
  EXPECT_EQ(received, full);

  // One byte more is refused instead of sending wrapped ring contents;
  // what was queued before still goes first.
  port->PutByte('z');
  const std::vector<std::uint8_t> tooLong = Pattern(8193, 1);
  ExpectSerErr([&] { port->WriteBlock(tooLong.data(), 8193); }, 3, "Output buffer overflow");
  EXPECT_EQ(port->TxCount(), 0u);
  EXPECT_EQ(pty.ReadUntilQuiet(50), std::vector<std::uint8_t>{'z'});
}

TEST_F(SerialPortTest, BlockLongerOnTheWireThanThePendingWaitStillGoesOut) {
  ClockScale fast(10);
  auto port = OpenPort();
  // 4098 bytes at 19200 baud last 2134 ms on the wire, more than the 2000 ms
  // pending-operation wait; the block's write time-out (1 ms a byte + 100)
  // bounds the write instead.
  ASSERT_EQ(port->GetBaudRate(), 19200);
  const std::vector<std::uint8_t> block = Pattern(4098, 3);
  std::vector<std::uint8_t> received;
  std::thread reader([&] { received = pty.Read(block.size(), 10000); });
  const std::uint32_t start = platform::GetTickCount();
  EXPECT_NO_THROW(port->WriteBlock(block.data(), static_cast<unsigned>(block.size())));
  const std::uint32_t took = platform::GetTickCount() - start;
  reader.join();
  EXPECT_EQ(received, block);
  EXPECT_GE(took, 2000u) << "the write lasted its wire time";
}

TEST_F(SerialPortTest, FailedSendEmptiesTheQueueSoNoStaleBytesFollow) {
  ClockScale fast(10);
  auto port = OpenPort();
  // Nobody reads the master: the pseudo-terminal fills and a send runs out of
  // time. (Each block's wire time, 4.3 ms at 921600 baud, is well inside the wait.)
  port->SetBaudRate(921600);
  port->SetWaitTimeout(100);
  const std::vector<std::uint8_t> filler(400, 0x55);
  bool failed = false;
  for (int i = 0; i < 2000 && !failed; ++i) {
    try {
      port->WriteBlock(filler.data(), static_cast<unsigned>(filler.size()));
    } catch (const TSerErr& e) {
      EXPECT_EQ(e.code, 3);
      EXPECT_STREQ(e.Message(), "Error sending data");
      failed = true;
    }
  }
  ASSERT_TRUE(failed) << "the line never filled up";
  EXPECT_EQ(port->TxCount(), 0u);

  // Byte mode checks every byte's write: the first one already fails.
  port->SetByteMode(true);
  for (int b : {0xE1, 0xE2, 0xE3}) port->PutByte(static_cast<std::uint8_t>(b));
  ExpectSerErr([&] { port->Send(); }, 3, "Error sending data");
  EXPECT_EQ(port->TxCount(), 0u);

  // The peer empties the line; the next frame goes out alone. (Quiet for 500
  // clock ms: 50 real ones at this clock.)
  pty.ReadUntilQuiet(500);
  for (bool byteMode : {true, false}) {
    SCOPED_TRACE(byteMode);
    port->SetByteMode(byteMode);
    port->PutByte('N');
    port->Send();
    EXPECT_EQ(pty.ReadUntilQuiet(500), std::vector<std::uint8_t>{'N'});
  }
}

TEST_F(SerialPortTest, DrainReadsAwayInputAndIsBoundedOnAnEndlessLine) {
  // The endless line must stay endless: a pause of the peer's thread longer
  // than the read's interval time-out (200 clock ms) ends Drain as a silent
  // line would, so the clock runs only as fast as a loaded machine allows.
  ClockScale fast(fwtest::ClockSpeedUp(4.0));
  auto port = OpenPort();

  // A silent line after a burst: the burst is read away, the ring is not touched.
  ASSERT_TRUE(pty.Write("RS"));
  port->Receive(2);
  ASSERT_TRUE(pty.Write(Pattern(250, 9)));
  ASSERT_TRUE(WaitForInQueue(*port, 250));
  std::uint32_t start = platform::GetTickCount();
  port->Drain();
  std::uint32_t elapsed = platform::GetTickCount() - start;
  EXPECT_LT(elapsed, 500u) << "a silent line ends Drain at the first short read";
  EXPECT_EQ(port->InQueue(), 0u);
  EXPECT_EQ(port->RxCount(), 2u);
  EXPECT_EQ(port->TakeByte(), 'R');

  // A line that never stops: Drain gives up after about 500 ms.
  Babbler peer(pty);
  ASSERT_TRUE(WaitForInQueue(*port, 64));
  start = platform::GetTickCount();
  port->Drain();
  elapsed = platform::GetTickCount() - start;
  const std::size_t written = peer.Written();
  const unsigned left = port->InQueue();
  peer.Stop();
  EXPECT_GE(elapsed, 500u);
  EXPECT_LT(elapsed, 5000u);
  EXPECT_LT(left, written) << "Drain read nothing";
  EXPECT_EQ(port->RxCount(), 1u);
}

TEST_F(SerialPortTest, FlushInputDropsTheRingAndEverythingTheDriverHolds) {
  auto port = OpenPort();
  ASSERT_TRUE(pty.Write("abc"));
  port->Receive(3);
  ASSERT_TRUE(pty.Write("defgh"));
  ASSERT_TRUE(WaitForInQueue(*port, 5));
  const unsigned headBefore = port->RxHead();
  port->FlushInput();
  EXPECT_EQ(port->RxCount(), 0u);
  EXPECT_EQ(port->RxHead(), headBefore + 3);
  EXPECT_EQ(port->InQueue(), 0u) << "stale bytes stayed in the driver";
  ASSERT_TRUE(pty.Write("Z"));
  EXPECT_EQ(port->ReadByte(0), 'Z');
}

TEST_F(SerialPortTest, ReceiveRefusesWhatTheRingCannotHold) {
  auto port = OpenPort(16);
  ASSERT_TRUE(pty.Write(Pattern(18, 0)));
  ASSERT_TRUE(WaitForInQueue(*port, 18));
  // More than the scratch area: refused without reading.
  ExpectSerErr([&] { port->Receive(18); }, 3, "Error buffer overflow sending");
  EXPECT_EQ(port->InQueue(), 18u);
  // Fits the scratch area but not the ring: the bytes read are dropped, the ring stays empty.
  ExpectSerErr([&] { port->Receive(16); }, 3, "Error buffer overflow sending");
  EXPECT_EQ(port->RxCount(), 0u);
  EXPECT_EQ(port->InQueue(), 2u);
  port->Receive(2);
  EXPECT_EQ(port->TakeByte(), Pattern(18, 0)[16]);
}

TEST_F(SerialPortTest, RingsWrapAroundTheirEnd) {
  auto port = OpenPort(16);
  for (unsigned round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const std::vector<std::uint8_t> in = Pattern(7, round);
    ASSERT_TRUE(pty.Write(in));
    port->Receive(4);  // the ring fills in two steps across its end
    port->Receive(7);
    std::vector<std::uint8_t> got;
    for (int i = 0; i < 7; ++i) got.push_back(port->TakeByte());
    EXPECT_EQ(got, in);

    const std::vector<std::uint8_t> out = Pattern(7, round + 100);
    for (std::uint8_t b : out) port->PutByte(b);
    port->Send();
    EXPECT_EQ(pty.Read(7), out);
  }
  EXPECT_EQ(port->RxHead(), 70u % 16u);
}

TEST_F(SerialPortTest, IoOnAClosedPortFailsWithItsError) {
  TSerCom never(7, 19200, 8192);
  auto wasOpen = OpenPort();
  wasOpen->Close();
  for (TSerCom* port : {&never, wasOpen.get()}) {
    ExpectSerErr([&] { port->Receive(1); }, 3, "Error recving data");
    port->PutByte(1);
    ExpectSerErr([&] { port->Send(); }, 3, "Error sending data");
    EXPECT_EQ(port->TxCount(), 0u);
    ExpectSerErr([&] { port->InQueue(); }, 3, "Error reading port");
    ExpectSerErr([&] { port->FlushInput(); }, 3, "Error reading port");
    ExpectSerErr([&] { port->SetTimeouts(true); }, 1, "Error setting port parameters (SetCommTimeouts)");
    ExpectSerErr([&] { port->SetFixedTimeouts(100); }, 1, "Error setting port parameters (SetCommTimeouts)");
    port->Drain();  // quiet
    port->SetBaudRate(9600);  // stored for the next Open
    EXPECT_EQ(port->GetBaudRate(), 9600);
    EXPECT_FALSE(port->IsOpen());
  }
  EXPECT_TRUE(pty.ReadUntilQuiet(20).empty());
}

TEST_F(SerialPortTest, HungUpLineFailsAtOnceInsteadOfWaiting) {
  auto port = OpenPort();
  port->SetWaitTimeout(100000);
  port->SetFixedTimeouts(100000);
  pty.Close();  // hangs up the line as a vanished device would
  const auto start = std::chrono::steady_clock::now();
  ExpectSerErr([&] { port->ReadByte(0); }, 3, "Error recving data");
  port->PutByte(1);
  ExpectSerErr([&] { port->Send(); }, 3, "Error sending data");
  port->Drain();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LT(elapsed, std::chrono::seconds(5));
  port->Close();
  EXPECT_FALSE(port->IsOpen());
}

// The platform line itself: COMMTIMEOUTS rules, exclusive open, settings.
class SerialLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty.CreateAsTerminal());
    ASSERT_TRUE(platform::MapPortToDevice(7, pty.SlavePath()));
    line = platform::SerialLine::Create();
    ASSERT_EQ(line->Open(7), LineResult::Ok);
  }
  void TearDown() override {
    line.reset();
    platform::UnmapPort(7);
  }
  platform::PseudoTerminal pty;
  std::unique_ptr<platform::SerialLine> line;
};

TEST_F(SerialLineTest, ReadTimeoutsFollowTheCommTimeoutsRules) {
  ClockScale fast(10);
  struct Case {
    const char* name;
    CommTimeouts timeouts;
    std::uint32_t waitMs;
    std::uint32_t request;
    std::size_t available;  // bytes the peer sends before the read
    std::uint32_t expectGot;
    std::uint32_t minMs;  // clock milliseconds the read must at least take
    std::uint32_t maxMs;
  };
  const Case cases[] = {
      {"MAXDWORD/0/0 returns what is there", {MAXDWORD, 0, 0, 0, 0}, 5000, 10, 3, 3, 0, 150},
      {"MAXDWORD/0/0 on an empty line returns nothing", {MAXDWORD, 0, 0, 0, 0}, 5000, 10, 0, 0, 0, 150},
      {"total = multiplier x n + constant", {0, 10, 200, 0, 0}, 5000, 10, 4, 4, 300, 1500},
      {"interval after the first byte", {100, 0, 0, 0, 0}, 5000, 10, 3, 3, 100, 1500},
      {"no interval before the first byte", {100, 0, 0, 0, 0}, 600, 10, 0, 0, 600, 2500},
      {"caller's wait is smaller", {0, 0, 5000, 0, 0}, 300, 10, 0, 0, 300, 2000},
      {"total is smaller than the caller's wait", {0, 0, 300, 0, 0}, 5000, 10, 0, 0, 300, 2000},
      {"all bytes end the read early", {1000, 100, 5000, 0, 0}, 5000, 5, 5, 5, 0, 500},
      {"MAXDWORD/MAXDWORD/c returns what is there", {MAXDWORD, MAXDWORD, 3000, 0, 0}, 5000, 10, 2, 2, 0, 500},
      {"MAXDWORD/MAXDWORD/c waits c for a byte", {MAXDWORD, MAXDWORD, 300, 0, 0}, 5000, 10, 0, 0, 300, 2000},
  };
  std::uint8_t buffer[64];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(line->SetTimeouts(c.timeouts), LineResult::Ok);
    if (c.available > 0) {
      ASSERT_TRUE(pty.Write(Pattern(c.available, 1)));
      std::uint32_t q = 0;
      for (int i = 0; i < 2000 && q < c.available; ++i) {
        ASSERT_EQ(line->InQueue(q), LineResult::Ok);
        if (q < c.available) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ASSERT_EQ(q, c.available);
    }
    std::uint32_t got = 99;
    const std::uint32_t start = platform::GetTickCount();
    EXPECT_EQ(line->Read(buffer, c.request, c.waitMs, got), LineResult::Ok);
    const std::uint32_t elapsed = platform::GetTickCount() - start;
    EXPECT_EQ(got, c.expectGot);
    EXPECT_GE(elapsed, c.minMs);
    EXPECT_LE(elapsed, c.maxMs);
    if (got > 0) {
      EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + got), Pattern(got, 1));
    }
  }
}

TEST_F(SerialLineTest, IntervalRestartsWithEachByte) {
  ClockScale fast(10);
  ASSERT_EQ(line->SetTimeouts(CommTimeouts{300, 0, 0, 0, 0}), LineResult::Ok);
  // The peer sends a byte every 10 real ms (100 clock ms): each gap is shorter than the interval.
  std::thread peer([&] {
    for (int i = 0; i < 6; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      pty.Write(std::vector<std::uint8_t>{static_cast<std::uint8_t>('0' + i)});
    }
  });
  std::uint8_t buffer[16];
  std::uint32_t got = 0;
  EXPECT_EQ(line->Read(buffer, 16, 10000, got), LineResult::Ok);
  peer.join();
  EXPECT_EQ(got, 6u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), got), "012345");
}

TEST_F(SerialLineTest, SecondOpenOfTheDeviceFailsUntilClosed) {
  auto second = platform::SerialLine::Create();
  EXPECT_EQ(second->Open(7), LineResult::Failed);
  EXPECT_FALSE(second->IsOpen());
  EXPECT_TRUE(line->Close());
  EXPECT_EQ(second->Open(7), LineResult::Ok);
  EXPECT_EQ(line->Open(7), LineResult::Failed);
}

TEST_F(SerialLineTest, SettingsTakeStandardRatesAndRefuseOthers) {
  struct Case {
    std::uint32_t baud;
    LineResult expected;
  };
  const Case cases[] = {{2400, LineResult::Ok},   {9600, LineResult::Ok},
                        {14400, LineResult::InvalidParameter},
                        {19200, LineResult::Ok},  {115200, LineResult::Ok},
                        {921600, LineResult::Ok}, {0, LineResult::InvalidParameter},
                        {123456, LineResult::InvalidParameter}};
  std::uint32_t lastGood = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.baud);
    platform::LineSettings s;
    s.baudRate = c.baud;
    s.rtsToggle = true;  // refused by a pseudo-terminal, silently
    EXPECT_EQ(line->SetSettings(s), c.expected);
    if (c.expected == LineResult::Ok) lastGood = c.baud;
    platform::LineSettings back;
    ASSERT_EQ(line->GetSettings(back), LineResult::Ok);
    EXPECT_EQ(back.baudRate, lastGood) << "a refused rate changed the line";
    EXPECT_EQ(back.byteSize, 8);
    EXPECT_EQ(back.parity, 0);
    EXPECT_EQ(back.stopBits, 0);
  }
  platform::LineMode mode;
  ASSERT_TRUE(pty.GetLineMode(mode));
  EXPECT_FALSE(mode.xonXoffOutput || mode.xonXoffInput || mode.crToNl);
  EXPECT_FALSE(mode.echo || mode.canonical || mode.signals);
  EXPECT_TRUE(mode.localLine && mode.receiver);
  EXPECT_FALSE(mode.rtsCts);
}

TEST_F(SerialLineTest, WriteToAPeerThatNeverReadsIsBoundedAndReportsTheCount) {
  ClockScale fast(10);
  // Fast enough that the pseudo-terminal fills (some 18 KB) well before the
  // wire time of the 300 ms wait (27 KB) would end the write.
  platform::LineSettings s;
  s.baudRate = 921600;
  ASSERT_EQ(line->SetSettings(s), LineResult::Ok);
  ASSERT_EQ(line->SetTimeouts(CommTimeouts{0, 0, 0, 1, 100}), LineResult::Ok);
  const std::vector<std::uint8_t> big(1 << 20, 0x5A);
  std::uint32_t written = 0;
  const std::uint32_t start = platform::GetTickCount();
  EXPECT_EQ(line->Write(big.data(), static_cast<std::uint32_t>(big.size()), 300, written), LineResult::Ok);
  const std::uint32_t elapsed = platform::GetTickCount() - start;
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, 25000u) << "a peer that never reads holds the write back";
  EXPECT_GE(elapsed, 300u);
  EXPECT_LT(elapsed, 3000u);
  // Closing drains with a bound too.
  const auto closeStart = std::chrono::steady_clock::now();
  EXPECT_TRUE(line->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - closeStart, std::chrono::seconds(3));
  // Quiet for 500 clock ms: 50 real ones at this clock.
  EXPECT_EQ(pty.ReadUntilQuiet(500).size(), written) << "what was counted as written is what arrived";
}

// A pseudo-terminal has no wire: the line gives each write the wire time of
// its bytes at the rate and frame set, and hands the bytes over as they would
// arrive from a UART, not all at the start.
TEST_F(SerialLineTest, PseudoTerminalWriteLastsTheWireTimeOfItsFrame) {
  // Slow enough that a loaded machine's scheduling stays small against the times measured.
  ClockScale fast(2);
  EXPECT_TRUE(line->IsPseudoTerminal());
  struct Case {
    const char* frame;
    std::uint32_t baud;
    int byteSize;
    int parity;
    int stopBits;  // 0 one, 1 one and a half, 2 two
    std::uint32_t bytes;
    std::uint32_t wireMs;  // bytes x (start + data + parity + stop bits) / baud
  };
  const Case cases[] = {
      {"8N1", 19200, 8, 0, 0, 960, 500},     // 10 bits
      {"8E2", 9600, 8, 2, 2, 400, 500},      // 12 bits
      {"7O1.5", 2400, 7, 1, 1, 120, 525},    // 10.5 bits
      {"8N1 fast", 921600, 8, 0, 0, 46080, 500},
  };
  ASSERT_EQ(line->SetTimeouts(CommTimeouts{0, 0, 0, 0, 0}), LineResult::Ok);  // bounded by the caller's wait alone
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    platform::LineSettings s;
    s.baudRate = c.baud;
    s.byteSize = c.byteSize;
    s.parity = c.parity;
    s.stopBits = c.stopBits;
    ASSERT_EQ(line->SetSettings(s), LineResult::Ok);
    // The peer notes when it holds the first byte and when it holds them all.
    std::uint32_t firstAt = 0;
    std::uint32_t lastAt = 0;
    std::size_t got = 0;
    const std::uint32_t start = platform::GetTickCount();
    std::thread peer([&] {
      std::vector<std::uint8_t> buffer(4096);
      while (got < c.bytes && platform::GetTickCount() - start < 5000) {
        if (!pty.WaitReadable(5)) continue;
        const int r = pty.ReadSome(buffer.data(), buffer.size());
        if (r <= 0) continue;
        if (got == 0) firstAt = platform::GetTickCount() - start;
        got += static_cast<std::size_t>(r);
        lastAt = platform::GetTickCount() - start;
      }
    });
    const std::vector<std::uint8_t> data = Pattern(c.bytes, 3);
    std::uint32_t written = 0;
    EXPECT_EQ(line->Write(data.data(), c.bytes, 10000, written), LineResult::Ok);
    const std::uint32_t took = platform::GetTickCount() - start;
    peer.join();
    EXPECT_EQ(written, c.bytes);
    EXPECT_EQ(got, c.bytes);
    EXPECT_GE(took, c.wireMs) << "the write completes after the wire time of its bytes";
    EXPECT_LT(took, c.wireMs + c.wireMs / 5 + 30);
    EXPECT_LT(firstAt, c.wireMs / 4) << "the first bytes arrive at once";
    EXPECT_GE(lastAt + 10, c.wireMs) << "the last ones only at the end";
  }
}

// As a cancelled write on a UART: what has not left when the wait runs out
// never goes, and the count says what did.
TEST_F(SerialLineTest, PseudoTerminalWriteCutByItsWaitSendsOnlyWhatLeftInTime) {
  ClockScale fast(10);
  platform::LineSettings s;
  s.baudRate = 19200;
  ASSERT_EQ(line->SetSettings(s), LineResult::Ok);
  ASSERT_EQ(line->SetTimeouts(CommTimeouts{0, 0, 0, 0, 0}), LineResult::Ok);
  const std::vector<std::uint8_t> data = Pattern(1000, 5);  // 521 ms on the wire
  std::uint32_t written = 0;
  EXPECT_EQ(line->Write(data.data(), 1000, 200, written), LineResult::Ok);
  EXPECT_GE(written, 350u);  // 200 ms hold 384 bytes
  EXPECT_LE(written, 400u);
  const std::vector<std::uint8_t> arrived = pty.ReadUntilQuiet(300);
  EXPECT_EQ(arrived.size(), written);
  EXPECT_EQ(arrived, std::vector<std::uint8_t>(data.begin(), data.begin() + arrived.size()));

  // The port class bounds a block by the larger of its pending wait and its
  // write time-out; a block cut by that bound is the failed send it is. At
  // 2400 baud the 1000 bytes last 4167 ms, fixed time-outs allow 1100.
  line.reset();
  TSerCom port(7, 2400, 8192);
  port.Open();
  port.SetWaitTimeout(200);
  port.SetFixedTimeouts(100);
  ExpectSerErr([&] { port.WriteBlock(data.data(), 1000); }, 3, "Error sending data");
  const std::size_t sent = pty.ReadUntilQuiet(300).size();
  EXPECT_GE(sent, 230u) << "about 1100 ms of the block left";
  EXPECT_LE(sent, 290u);
}

TEST(SerialLineDevice, OnlyTheTerminalSideOfAPairIsAPseudoTerminal) {
  platform::PseudoTerminal pair;
  ASSERT_TRUE(pair.Create());
  EXPECT_TRUE(platform::IsPseudoTerminalPath(pair.SlavePath()));
  EXPECT_FALSE(platform::IsPseudoTerminalPath("/dev/ptmx")) << "the master side";
  EXPECT_FALSE(platform::IsPseudoTerminalPath("/dev/null"));
  EXPECT_FALSE(platform::IsPseudoTerminalPath("/nonexistent/tty"));
}

TEST(SerialLineDevice, CharacterTimeCountsStartDataParityAndStopBits) {
  struct Case {
    std::uint32_t baud;
    int byteSize;
    int parity;
    int stopBits;
    std::uint64_t ns;
  };
  const Case cases[] = {
      {19200, 8, 0, 0, 520833},  // 10 bits
      {9600, 8, 2, 2, 1250000},  // 12 bits
      {2400, 7, 1, 1, 4375000},  // 10.5 bits
      {921600, 8, 0, 0, 10850},
      {115200, 5, 0, 0, 60763},  // 7 bits
  };
  for (const Case& c : cases) {
    platform::LineSettings s;
    s.baudRate = c.baud;
    s.byteSize = c.byteSize;
    s.parity = c.parity;
    s.stopBits = c.stopBits;
    EXPECT_EQ(platform::CharacterTimeNs(s), c.ns) << c.baud;
  }
}

TEST_F(SerialLineTest, ClosedOrHungUpLineFails) {
  std::uint8_t b = 0;
  std::uint32_t n = 0;
  ASSERT_EQ(line->SetTimeouts(CommTimeouts{0, 0, 100000, 0, 100000}), LineResult::Ok);
  pty.Close();  // hangs up the line as a vanished device would
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(line->Read(&b, 1, 100000, n), LineResult::Failed);
  EXPECT_EQ(line->Write(&b, 1, 100000, n), LineResult::Failed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  EXPECT_TRUE(line->Close());
  EXPECT_FALSE(line->IsOpen());
  EXPECT_EQ(line->Read(&b, 1, 10, n), LineResult::Failed);
  EXPECT_EQ(line->Write(&b, 1, 10, n), LineResult::Failed);
  EXPECT_EQ(line->InQueue(n), LineResult::Failed);
  EXPECT_EQ(line->SetTimeouts(CommTimeouts{}), LineResult::Failed);
  platform::LineSettings s;
  EXPECT_EQ(line->SetSettings(s), LineResult::Failed);
  EXPECT_EQ(line->GetSettings(s), LineResult::Failed);
  EXPECT_TRUE(line->Close());
}

}  // namespace
