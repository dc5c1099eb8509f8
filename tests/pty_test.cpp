// The platform's pseudo-terminal: the master end and a raw peer on its slave
// path, the line's rate and flags, and the bounds of every wait.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/Pty.h"
#include "platform/Resources.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Each test gets a pseudo-terminal at 19200 with a raw peer opened on its slave path at the same
// rate. A failed ASSERT in SetUp ends the test before its body runs.
class PtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty.Create(19200));
    ASSERT_TRUE(peer.Open(pty.SlavePath(), 19200));
  }
  platform::PseudoTerminal pty;
  platform::RawLine peer;
};

// Polls up to 2000 times with 1 ms sleeps, giving at least about two seconds. Callers use it
// instead of assuming that bytes written on one end are already queued at the other end when Write
// returns.
bool WaitForInQueue(platform::LineEnd& end, int n) {
  for (int i = 0; i < 2000; ++i) {
    if (end.InQueue() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Create(rate) gives a raw line, with every processing flag off and only localLine and receiver
// on. CreateAsTerminal gives the kernel's terminal defaults at 38400 on a different /dev/pts path.
// After Close the path is empty, the rate is 0 and GetLineMode fails.
TEST(Pty, NewPairStartsRawAtItsRateOrAsTheKernelsTerminal) {
  platform::PseudoTerminal raw;
  ASSERT_TRUE(raw.Create(57600));
  EXPECT_EQ(raw.SlavePath().rfind("/dev/pts/", 0), 0u) << raw.SlavePath();
  EXPECT_EQ(raw.LineRate(), 57600);
  platform::LineMode mode;
  ASSERT_TRUE(raw.GetLineMode(mode));
  EXPECT_FALSE(mode.echo || mode.canonical || mode.signals || mode.extended);
  EXPECT_FALSE(mode.xonXoffOutput || mode.xonXoffInput || mode.crToNl || mode.nlToCr || mode.stripHighBit);
  EXPECT_FALSE(mode.postProcess || mode.rtsCts);
  EXPECT_TRUE(mode.localLine && mode.receiver);

  platform::PseudoTerminal cooked;
  ASSERT_TRUE(cooked.CreateAsTerminal());
  EXPECT_NE(cooked.SlavePath(), raw.SlavePath());
  ASSERT_TRUE(cooked.GetLineMode(mode));
  EXPECT_TRUE(mode.echo && mode.canonical && mode.crToNl && mode.xonXoffOutput && mode.nlToCrNl);
  EXPECT_FALSE(mode.localLine);
  EXPECT_EQ(cooked.LineRate(), 38400);

  raw.Close();
  EXPECT_FALSE(raw.IsOpen());
  EXPECT_TRUE(raw.SlavePath().empty());
  EXPECT_EQ(raw.LineRate(), 0);
  EXPECT_FALSE(raw.GetLineMode(mode));
}

TEST(Pty, LineModeIsWrittenFlagByFlag) {
  platform::PseudoTerminal pty;
  ASSERT_TRUE(pty.Create());
  // Pointers to members let one loop toggle each flag in turn.
  bool platform::LineMode::*const flags[] = {
      &platform::LineMode::echo,          &platform::LineMode::canonical,     &platform::LineMode::signals,
      &platform::LineMode::extended,      &platform::LineMode::xonXoffOutput, &platform::LineMode::xonXoffInput,
      &platform::LineMode::crToNl,        &platform::LineMode::nlToCr,        &platform::LineMode::stripHighBit,
      &platform::LineMode::postProcess,   &platform::LineMode::nlToCrNl,      &platform::LineMode::localLine,
      &platform::LineMode::receiver,      &platform::LineMode::rtsCts,
  };
  for (std::size_t i = 0; i < std::size(flags); ++i) {
    // A pseudo-terminal keeps its receiver on whatever is asked.
    if (flags[i] == &platform::LineMode::receiver) continue;
    SCOPED_TRACE(i);
    platform::LineMode before;
    ASSERT_TRUE(pty.GetLineMode(before));
    platform::LineMode wanted = before;
    // Each pass starts from the mode read back fresh, so earlier toggles stay in place. wanted
    // differs from it in flag i only, and every other flag must read back unchanged.
    wanted.*flags[i] = !(before.*flags[i]);
    ASSERT_TRUE(pty.SetLineMode(wanted));
    platform::LineMode after;
    ASSERT_TRUE(pty.GetLineMode(after));
    for (std::size_t j = 0; j < std::size(flags); ++j) {
      EXPECT_EQ(after.*flags[j], wanted.*flags[j]) << "flag " << j;
    }
  }
}

// A rate set on the peer must read back on the master as well.
TEST_F(PtyTest, CustomRatesReachBothEnds) {
  // Rates without a termios constant too: the simulated motor judges a
  // program's rate by the number.
  for (int rate : {9600, 31250, 57600, 250000, 1000000}) {
    SCOPED_TRACE(rate);
    ASSERT_TRUE(peer.SetLineRate(rate));
    EXPECT_EQ(pty.LineRate(), rate);
    EXPECT_EQ(peer.LineRate(), rate);
  }
  // Setting the rate on the master reaches the peer; a rate of 0 fails and leaves 76800 in place.
  ASSERT_TRUE(pty.SetLineRate(76800));
  EXPECT_EQ(peer.LineRate(), 76800);
  EXPECT_FALSE(pty.SetLineRate(0));
  EXPECT_EQ(peer.LineRate(), 76800);
}

TEST_F(PtyTest, EveryByteValuePassesBothWaysUnchanged) {
  Bytes all(256);
  std::iota(all.begin(), all.end(), static_cast<std::uint8_t>(0));

  ASSERT_TRUE(pty.Write(all));
  ASSERT_TRUE(WaitForInQueue(peer, 256));
  EXPECT_EQ(peer.InQueue(), 256);
  EXPECT_EQ(peer.Read(256, 1000), all);
  EXPECT_EQ(peer.InQueue(), 0);
  // Nothing may come back to the master once the peer has read, since a raw line does not echo.
  EXPECT_TRUE(pty.ReadUntilQuiet(20).empty()) << "the line echoed";

  ASSERT_TRUE(peer.Write(all));
  ASSERT_TRUE(WaitForInQueue(pty, 256));
  EXPECT_EQ(pty.InQueue(), 256);
  EXPECT_EQ(pty.ReadUntilQuiet(20), all);

  ASSERT_TRUE(peer.Write("text\r\n"));
  // CR and LF arrive untranslated in the raw mode.
  EXPECT_EQ(pty.Read(6, 1000), (Bytes{'t', 'e', 'x', 't', '\r', '\n'}));
}

TEST_F(PtyTest, NonBlockingCallsNeverWait) {
  std::uint8_t buffer[16];
  // On an open but empty line ReadSome returns 0 at once, unlike the -1 of a closed end.
  EXPECT_EQ(pty.ReadSome(buffer, sizeof buffer), 0);
  EXPECT_FALSE(pty.WaitReadable(0));
  ASSERT_EQ(peer.WriteSome(reinterpret_cast<const std::uint8_t*>("ab"), 2), 2);
  EXPECT_TRUE(pty.WaitReadable(1000));
  int got = 0;
  // The two bytes may arrive in pieces, so the test reads until it has both, trying at most 100
  // times.
  for (int i = 0; i < 100 && got < 2; ++i) {
    const int r = pty.ReadSome(buffer + got, sizeof buffer - static_cast<std::size_t>(got));
    ASSERT_GE(r, 0);
    got += r;
    if (got < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(got)), "ab");

  // Nobody reads the peer: WriteSome takes what fits, then nothing, and returns at once.
  const Bytes block(4096, 0x33);
  std::size_t taken = 0;
  // r starts at 1 so the loop runs at least once. The loop stops when WriteSome returns 0, meaning
  // the line is full, or after 10000 blocks of 4096 bytes.
  int r = 1;
  for (int i = 0; i < 10000 && r > 0; ++i) {
    r = pty.WriteSome(block.data(), block.size());
    ASSERT_GE(r, 0);
    taken += static_cast<std::size_t>(r);
  }
  EXPECT_EQ(r, 0) << "the line never filled up";
  EXPECT_GT(taken, 0u);
}

// Each wait must take at least its 150 ms bound and end less than 1500 ms later. A 1 MiB write to
// a peer that never reads cannot finish, so Write returns false at the bound.
TEST_F(PtyTest, WaitsEndAtTheirBound) {
  constexpr std::uint32_t kBoundMs = 150;
  struct Case {
    const char* name;
    std::function<void()> wait;
  };
  const Case cases[] = {
      {"read from a silent line", [&] { EXPECT_TRUE(peer.Read(10, kBoundMs).empty()); }},
      {"write to a line nobody reads", [&] { EXPECT_FALSE(pty.Write(Bytes(1 << 20, 0x44), kBoundMs)); }},
      {"wait for a byte", [&] { EXPECT_FALSE(pty.WaitReadable(kBoundMs)); }},
      {"read until quiet", [&] { EXPECT_TRUE(pty.ReadUntilQuiet(kBoundMs).empty()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t start = platform::GetTickCount();
    c.wait();
    // Unsigned subtraction keeps the difference right even if the 32-bit counter wraps during the
    // wait.
    const std::uint32_t elapsed = platform::GetTickCount() - start;
    EXPECT_GE(elapsed, kBoundMs);
    EXPECT_LT(elapsed, kBoundMs + 1500);
  }
}

// After the master closes, a 20 s read on the peer must end within 5 s and return at most the two
// bytes already queued. A write must fail just as fast.
TEST_F(PtyTest, HangUpEndsThePeersReadAtOnce) {
  ASSERT_TRUE(pty.Write("xy"));
  ASSERT_TRUE(WaitForInQueue(peer, 2));
  pty.Close();
  const auto start = std::chrono::steady_clock::now();
  const Bytes got = peer.Read(10, 20000);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The two queued bytes may or may not still be delivered after the hang-up, hence at most 2.
  EXPECT_LE(got.size(), 2u);
  EXPECT_FALSE(peer.Write("z", 20000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A hang-up takes the path away at once but keeps the pair's number until
// Close: a program that opens the same path again finds nothing, and never
// a newer pair that took over the name.
TEST_F(PtyTest, HangUpTakesThePathButKeepsTheNumberUntilClose) {
  // The path is saved first because SlavePath is empty after HangUp.
  const std::string path = pty.SlavePath();
  pty.HangUp();
  EXPECT_FALSE(pty.IsOpen());
  EXPECT_TRUE(pty.SlavePath().empty());
  EXPECT_TRUE(peer.Read(1, 20000).empty()) << "the peer sees the hang-up";
  EXPECT_FALSE(peer.Write("z", 20000));
  platform::RawLine again;
  EXPECT_FALSE(again.Open(path, 9600)) << "the path is gone";
  // The pairs stay alive in the vector so that each new one takes a new number, and none may reuse
  // the old path.
  std::vector<std::unique_ptr<platform::PseudoTerminal>> newer;
  for (int i = 0; i < 4; ++i) {
    newer.push_back(std::make_unique<platform::PseudoTerminal>());
    ASSERT_TRUE(newer.back()->Create());
    EXPECT_NE(newer.back()->SlavePath(), path) << "the number is still taken";
  }
  pty.Close();
}

// On a closed end every call fails quickly: -1 from the Some calls, false or empty from the
// others, and 0 queued.
TEST_F(PtyTest, ClosedEndsRefuseEverything) {
  peer.Close();
  pty.Close();
  std::uint8_t b = 0;
  for (platform::LineEnd* end : {static_cast<platform::LineEnd*>(&pty), static_cast<platform::LineEnd*>(&peer)}) {
    EXPECT_FALSE(end->IsOpen());
    EXPECT_EQ(end->ReadSome(&b, 1), -1);
    EXPECT_EQ(end->WriteSome(&b, 1), -1);
    EXPECT_FALSE(end->Write("a"));
    EXPECT_TRUE(end->Read(1, 10).empty());
    EXPECT_TRUE(end->ReadUntilQuiet(10).empty());
    EXPECT_FALSE(end->WaitReadable(10));
    EXPECT_EQ(end->InQueue(), 0);
    EXPECT_FALSE(end->SetLineRate(9600));
  }
  // Opening a missing path fails and leaves the peer closed.
  EXPECT_FALSE(peer.Open("/nonexistent/tty-for-flashwright", 9600));
  EXPECT_FALSE(peer.IsOpen());
}

// PeakMemoryBytes counts bytes. After a 64 MiB block is filled, the peak must be at least that
// much and never below the earlier reading.
TEST(Resources, PeakMemoryCountsBytesAndFollowsUse) {
  const std::uint64_t before = platform::PeakMemoryBytes();
  EXPECT_GT(before, 1024u * 1024u) << "a running test program holds more than a MiB";
  constexpr std::size_t kSize = 64u * 1024u * 1024u;
  std::vector<std::uint8_t> block(kSize, 1);
  // The volatile read uses the filled block, so the compiler cannot drop the vector before the
  // second reading.
  volatile std::uint8_t sink = block[kSize - 1];
  (void)sink;
  const std::uint64_t after = platform::PeakMemoryBytes();
  EXPECT_GE(after, static_cast<std::uint64_t>(kSize));
  EXPECT_GE(after, before);
}

}  // namespace
