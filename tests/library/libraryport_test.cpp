// The library's serial port over a pseudo-terminal: the port opens the slave
// through COM<n>, the test plays the device on the master end.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "serial/Tutil_library.h"
#include "platform/Clock.h"
#include "platform/PortNames.h"
#include "platform/Pty.h"
#include "tests/PtyPair.h"
#include "tests/TestClock.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr int kPort = 44;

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

class LibraryPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty.CreateAsTerminal());
    ASSERT_TRUE(platform::MapPortToDevice(kPort, pty.SlavePath()));
  }
  void TearDown() override { platform::UnmapPort(kPort); }

  // As the library's worker builds it: 19200 baud, 64000-byte rings.
  std::unique_ptr<vault::TSerCom> OpenPort(unsigned bufferSize = 64000) {
    auto port = std::make_unique<vault::TSerCom>(kPort, 19200, bufferSize);
    port->SetBaudRate(19200);
    port->Open();
    return port;
  }

  platform::PseudoTerminal pty;
};

TEST_F(LibraryPortTest, OpenSetsTheLineRawWithTheFixedTimeouts) {
  auto port = OpenPort();
  ASSERT_TRUE(port->IsOpen());
  EXPECT_EQ(pty.LineRate(), 19200);
  const platform::CommTimeouts t = port->CurrentTimeouts();
  EXPECT_EQ(t.ReadIntervalTimeout, 200u);
  EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 100u);
  EXPECT_EQ(t.ReadTotalTimeoutConstant, 200u);
  EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 100u);
  EXPECT_EQ(t.WriteTotalTimeoutConstant, 100u);
  // Bytes that a cooked line would change pass both ways.
  const Bytes all = {0x00, 0x03, 0x0D, 0x0A, 0x11, 0x13, 0x7F, 0xFF};
  ASSERT_TRUE(pty.Write(all));
  port->Receive(static_cast<unsigned>(all.size()));
  Bytes got;
  for (std::size_t i = 0; i < all.size(); ++i) got.push_back(port->TakeByte());
  EXPECT_EQ(got, all);
  port->WriteBlock(all.data(), static_cast<unsigned>(all.size()));
  EXPECT_EQ(pty.Read(all.size()), all);
  EXPECT_TRUE(pty.ReadUntilQuiet(30).empty());
}

TEST_F(LibraryPortTest, TimeoutTablesOfTheSetters) {
  auto port = OpenPort();
  struct Case {
    int baud;
    bool enable;
    platform::CommTimeouts want;
  };
  const Case cases[] = {
      {9600, true, {300, 2, 400, 2, 400}},
      {2400, true, {300, 5, 400, 5, 400}},
      {115200, true, {300, 1, 400, 1, 400}},
      {9600, false, {platform::MAXDWORD, 0, 0, 2, 400}},
  };
  for (const Case& c : cases) {
    port->SetBaudRate(c.baud);
    port->SetTimeouts(c.enable);
    const platform::CommTimeouts t = port->CurrentTimeouts();
    EXPECT_EQ(t.ReadIntervalTimeout, c.want.ReadIntervalTimeout) << c.baud;
    EXPECT_EQ(t.ReadTotalTimeoutMultiplier, c.want.ReadTotalTimeoutMultiplier) << c.baud;
    EXPECT_EQ(t.ReadTotalTimeoutConstant, c.want.ReadTotalTimeoutConstant) << c.baud;
    EXPECT_EQ(t.WriteTotalTimeoutMultiplier, c.want.WriteTotalTimeoutMultiplier) << c.baud;
    EXPECT_EQ(t.WriteTotalTimeoutConstant, c.want.WriteTotalTimeoutConstant) << c.baud;
  }
  port->SetFixedTimeouts(600);
  const platform::CommTimeouts f = port->CurrentTimeouts();
  EXPECT_EQ(f.ReadIntervalTimeout, 600u);
  EXPECT_EQ(f.ReadTotalTimeoutMultiplier, 1u);
  EXPECT_EQ(f.ReadTotalTimeoutConstant, 600u);
  EXPECT_EQ(f.WriteTotalTimeoutMultiplier, 1u);
  EXPECT_EQ(f.WriteTotalTimeoutConstant, 600u);
  // A rate the driver refuses: code 1, no retry at another rate.
  ExpectSerErr([&] { port->SetBaudRate(14400); }, 1, "Error setting port parameters (SetCommState)");
}

// ReadByte: bytes waiting, none, one after a gap, and the time limit.
TEST_F(LibraryPortTest, ReadByteCases) {
  struct Case {
    const char* name;
    Bytes waiting;           // in the ring before the call
    Bytes later;             // sent by the device after delayMs
    std::uint32_t delayMs;
    unsigned timeoutMs;
    int want;                // the byte, or -1 for "No Data"
    std::uint32_t minMs, maxMs;  // how long the call may take
  };
  const Case cases[] = {
      {"ring holds bytes: the oldest, no wait", {0x41, 0x42}, {}, 0, 2000, 0x41, 0, 100},
      {"ring holds bytes, time limit 0: still the oldest", {0x43}, {}, 0, 0, 0x43, 0, 100},
      {"empty ring, time limit 0: at once", {}, {}, 0, 0, -1, 0, 100},
      {"silent line: No Data after the limit", {}, {}, 0, 1000, -1, 950, 1600},
      {"a byte after a gap", {}, {0x5A}, 500, 2000, 0x5A, 450, 1200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto port = OpenPort();
    if (!c.waiting.empty()) {
      ASSERT_TRUE(pty.Write(c.waiting));
      port->Receive(static_cast<unsigned>(c.waiting.size()));
    }
    std::thread device;
    if (!c.later.empty()) {
      device = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.delayMs));
        pty.Write(c.later);
      });
    }
    const std::uint32_t start = platform::GetTickCount();
    int got = -1;
    try {
      got = port->ReadByte(c.timeoutMs);
    } catch (const TSerErr& e) {
      EXPECT_EQ(e.code, 3);
      EXPECT_STREQ(e.Message(), "No Data");
    }
    const std::uint32_t took = platform::GetTickCount() - start;
    if (device.joinable()) device.join();
    EXPECT_EQ(got, c.want);
    EXPECT_GE(took, c.minMs);
    EXPECT_LE(took, c.maxMs);
    // A byte taken from the ring leaves the line's next byte where it was.
    if (c.waiting.size() > 1) {
      EXPECT_EQ(port->RxCount(), c.waiting.size() - 1);
    }
    port.reset();
    pty.ReadUntilQuiet(10);
  }
}

TEST_F(LibraryPortTest, ShortReceiveRaisesAndLeavesTheRingAsItWas) {
  auto port = OpenPort();
  ASSERT_TRUE(pty.Write(Bytes{1, 2, 3}));
  ExpectSerErr([&] { port->Receive(4); }, 3, "Error no data");
  EXPECT_EQ(port->RxCount(), 0u);
}

TEST_F(LibraryPortTest, ReceiveChecksTheRingsRoomBeforeItReads) {
  auto port = OpenPort(16);
  ASSERT_TRUE(pty.Write(Bytes(20, 0x33)));
  port->Receive(10);
  // Six more would fill the ring: refused, and nothing is taken off the line.
  ExpectSerErr([&] { port->Receive(16); }, 3, "Error buffer overflow sending");
  EXPECT_EQ(port->RxCount(), 10u);
  for (int i = 0; i < 10; ++i) port->TakeByte();
  port->Receive(10);
  EXPECT_EQ(port->RxCount(), 10u);
}

TEST_F(LibraryPortTest, ReadUntilQuietKeepsEverythingThatCame) {
  auto port = OpenPort();
  const Bytes reply = {0xFE, 0x03, 0x04, 0x01, 0x02, 0x03, 0x04};
  ASSERT_TRUE(pty.Write(reply));
  const std::uint32_t start = platform::GetTickCount();
  port->ReadUntilQuiet();
  const std::uint32_t took = platform::GetTickCount() - start;
  EXPECT_EQ(port->RxCount(), reply.size());
  EXPECT_GE(took, 250u);
  EXPECT_LE(took, 1000u);
  for (std::uint8_t b : reply) EXPECT_EQ(port->TakeByte(), b);
}

TEST_F(LibraryPortTest, BlockLongerOnTheWireThanThePendingWaitStillGoesOut) {
  platform::SetClockScale(fwtest::ClockSpeedUp(10));
  auto port = OpenPort();
  // As the classic steps write: the update's time-outs, 1 ms a byte at
  // 19200 baud plus 400. 24000 bytes last 12.5 s on the wire, more than the
  // port's 10 s pending wait.
  port->SetTimeouts(true);
  ASSERT_EQ(port->CurrentTimeouts().WriteTotalTimeoutMultiplier, 1u);
  Bytes block(24000);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
  Bytes received;
  std::thread reader([&] { received = pty.Read(block.size(), 40000); });
  const std::uint32_t start = platform::GetTickCount();
  EXPECT_NO_THROW(port->WriteBlock(block.data(), static_cast<unsigned>(block.size())));
  const std::uint32_t took = platform::GetTickCount() - start;
  reader.join();
  platform::SetClockScale(1.0);
  EXPECT_EQ(received, block);
  EXPECT_GE(took, 12000u) << "the write lasted its wire time";
}

TEST_F(LibraryPortTest, DrainEmptiesBothCountsAndIsBoundedOnAnEndlessLine) {
  auto port = OpenPort();
  ASSERT_TRUE(pty.Write(Bytes{9, 9, 9}));
  port->Receive(3);
  port->PutByte(7);
  port->Drain();
  EXPECT_EQ(port->RxCount(), 0u);
  EXPECT_EQ(port->TxCount(), 0u);
  Babbler device(pty);
  const std::uint32_t start = platform::GetTickCount();
  port->Drain();
  EXPECT_LE(platform::GetTickCount() - start, 1500u);
}

TEST_F(LibraryPortTest, OpenRetriesWhileThePortIsBusyAndTakesItWhenFreed) {
  auto holder = OpenPort();
  vault::TSerCom second(kPort, 19200, 64000);
  // Busy throughout: ten attempts 100 ms apart, then the one error.
  std::uint32_t start = platform::GetTickCount();
  ExpectSerErr([&] { second.Open(); }, 1, "Error opening port after several retries...");
  const std::uint32_t took = platform::GetTickCount() - start;
  EXPECT_GE(took, 950u);
  EXPECT_LE(took, 3000u);
  EXPECT_FALSE(second.IsOpen());

  // Freed during the attempts: the next attempt succeeds.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    holder->Close();
  });
  start = platform::GetTickCount();
  second.Open();
  release.join();
  EXPECT_TRUE(second.IsOpen());
  EXPECT_LT(platform::GetTickCount() - start, 1000u);
}

TEST_F(LibraryPortTest, ClosedPortRaisesOnIoAndReopens) {
  auto port = OpenPort();
  port->Close();
  EXPECT_FALSE(port->IsOpen());
  ExpectSerErr([&] { port->Receive(1); }, 3, "Error receiving data");
  port->PutByte(1);
  ExpectSerErr([&] { port->Send(); }, 3, "Error sending data");
  EXPECT_EQ(port->TxCount(), 0u);
  // A port that never opened, and one whose device is gone, fail the same way.
  ASSERT_TRUE(platform::MapPortToDevice(kPort + 1, "/nonexistent/tty-for-paramvault"));
  vault::TSerCom missing(kPort + 1, 19200, 64000);
  ExpectSerErr([&] { missing.Open(); }, 1, "Error opening port after several retries...");
  ExpectSerErr([&] { missing.Receive(1); }, 3, "Error receiving data");
  platform::UnmapPort(kPort + 1);
  // SetPort on an open port reopens it on the new number.
  port->Open();
  ASSERT_TRUE(port->IsOpen());
  port->SetPort(kPort);
  EXPECT_TRUE(port->IsOpen());
  ASSERT_TRUE(pty.Write(Bytes{0x66}));
  EXPECT_EQ(port->ReadByte(1000), 0x66);
}

// SwitchPort moves an open port to another number only once that one is
// open: to a port that cannot be opened it raises and leaves the port as it
// was (number, line, time-outs), to one that opens it lets the old one go.
// On a closed port it only takes the number.
TEST_F(LibraryPortTest, SwitchPortLetsTheOldLineGoOnlyOnceTheNewOneIsOpen) {
  // The open's retries pause on the clock.
  platform::SetClockScale(fwtest::ClockSpeedUp(10));
  platform::PseudoTerminal other;
  ASSERT_TRUE(other.CreateAsTerminal());
  auto port = OpenPort();
  port->SetFixedTimeouts(600);
  const platform::CommTimeouts fixed = port->CurrentTimeouts();

  ASSERT_TRUE(platform::MapPortToDevice(kPort + 1, "/nonexistent/tty-for-paramvault"));
  ExpectSerErr([&] { port->SwitchPort(kPort + 1); }, 1, "Error opening port after several retries...");
  EXPECT_TRUE(port->IsOpen());
  EXPECT_EQ(port->Port(), kPort);
  EXPECT_EQ(port->CurrentTimeouts().ReadTotalTimeoutConstant, fixed.ReadTotalTimeoutConstant);
  port->PutByte(0x11);
  port->Send();
  EXPECT_EQ(pty.Read(1), Bytes{0x11}) << "the old line is no longer in use";
  // A reopen goes to the old port too: the number asked for was never taken.
  port->Open();
  port->PutByte(0x12);
  port->Send();
  EXPECT_EQ(pty.Read(1), Bytes{0x12});

  ASSERT_TRUE(platform::MapPortToDevice(kPort + 1, other.SlavePath()));
  port->SwitchPort(kPort + 1);
  EXPECT_TRUE(port->IsOpen());
  EXPECT_EQ(port->Port(), kPort + 1);
  port->PutByte(0x13);
  port->Send();
  EXPECT_EQ(other.Read(1), Bytes{0x13});
  EXPECT_TRUE(pty.ReadUntilQuiet(20).empty());
  // The old one is let go: another user can have it.
  vault::TSerCom old(kPort, 19200, 64000);
  old.Open();
  EXPECT_TRUE(old.IsOpen());

  port->Close();
  port->SwitchPort(kPort + 2);
  EXPECT_FALSE(port->IsOpen());
  EXPECT_EQ(port->Port(), kPort + 2);
  platform::UnmapPort(kPort + 1);
  platform::SetClockScale(1.0);
}

}  // namespace
