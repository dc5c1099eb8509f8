// The YMODEM-1K sender against a receiver played by the test: every byte of
// block 0, the data blocks, EOT and the closing block against the layout
// written out here (with a bit-wise CRC of the test's own), the progress
// reports, and how each wrong or missing answer ends the transfer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "loader/Tvexload.h"
#include "platform/Clock.h"
#include "tests/LoaderPeer.h"
#include "tests/TestClock.h"
#include "tools/Packagebuilder.h"

using namespace loadertest;

namespace {

// The first answer has 100 polls of a few clock milliseconds: a faster clock
// would leave a loaded machine too little real time for the peer's answer.
constexpr double kScale = fwtest::ClockSpeedUp(4.0);

constexpr std::uint8_t kSoh = 0x01, kStx = 0x02, kEot = 0x04, kAck = 0x06, kNak = 0x15, kC = 0x43, kSub = 0x1A;

// CRC-16/XMODEM one bit at a time: polynomial 0x1021, start 0, MSB first.
std::uint16_t BitwiseCrc(const std::uint8_t* d, std::size_t n) {
  std::uint32_t crc = 0;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= static_cast<std::uint32_t>(d[i]) << 8;
    for (int b = 0; b < 8; ++b) crc = (crc & 0x8000u) ? ((crc << 1) ^ 0x1021u) & 0xFFFFu : (crc << 1) & 0xFFFFu;
  }
  return static_cast<std::uint16_t>(crc);
}

Bytes Block(std::uint8_t first, unsigned number, const Bytes& data) {
  Bytes out;
  out.reserve(data.size() + 5);
  out.push_back(first);
  out.push_back(static_cast<std::uint8_t>(number & 0xFF));
  out.push_back(static_cast<std::uint8_t>(255 - (number & 0xFF)));
  out.insert(out.end(), data.begin(), data.end());
  const std::uint16_t crc = BitwiseCrc(data.data(), data.size());
  out.push_back(static_cast<std::uint8_t>(crc >> 8));
  out.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  return out;
}

// Everything a sound transfer of image under name puts on the line, when EOT
// is answered at once.
Bytes ExpectedStream(const Bytes& image, const std::string& name) {
  Bytes header(128, 0);
  const std::string size = std::to_string(image.size());
  std::copy(name.begin(), name.end(), header.begin());
  std::copy(size.begin(), size.end(), header.begin() + static_cast<std::ptrdiff_t>(name.size() + 1));
  Bytes out = Block(kSoh, 0, header);
  const std::size_t blocks = image.size() / 1024 + 1;
  for (std::size_t k = 0; k < blocks; ++k) {
    Bytes data(1024, kSub);
    for (std::size_t i = 0; i < 1024 && k * 1024 + i < image.size(); ++i) data[i] = image[k * 1024 + i];
    const Bytes b = Block(kStx, static_cast<unsigned>(k + 1), data);
    out.insert(out.end(), b.begin(), b.end());
  }
  out.push_back(kEot);
  const Bytes closing = Block(kSoh, 0, Bytes(128, 0));
  out.insert(out.end(), closing.begin(), closing.end());
  return out;
}

enum class Kind { Header, Data, Eot, Closing, Stray };

struct Message {
  Kind kind = Kind::Stray;
  Bytes bytes;
};

// What the receiver says to one message: bytes at once, and bytes a little later.
struct Answer {
  Bytes now;
  Bytes later;
  int laterMs = 0;
};

// Plays the receiver on the pseudo-terminal: cuts what arrives into blocks
// and EOTs, records them, and answers each by the policy.
class Receiver {
 public:
  using Policy = std::function<Answer(const Message&, std::size_t index)>;

  Receiver(platform::PseudoTerminal& pty, Policy policy) : pty_(pty), policy_(std::move(policy)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Receiver() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<Message> Messages() const {
    std::lock_guard<std::mutex> guard(lock_);
    return messages_;
  }
  Bytes Stream() const {
    Bytes all;
    for (const Message& m : Messages()) all.insert(all.end(), m.bytes.begin(), m.bytes.end());
    return all;
  }

 private:
  bool ReadExact(Bytes& into, std::size_t n) {
    while (into.size() < n) {
      if (stop_) return false;
      if (!pty_.WaitReadable(2)) continue;
      std::uint8_t buffer[2048];
      const std::size_t want = std::min(sizeof buffer, n - into.size());
      const int got = pty_.ReadSome(buffer, want);
      if (got > 0) into.insert(into.end(), buffer, buffer + got);
    }
    return true;
  }

  void Run() {
    bool eotSeen = false;
    while (!stop_) {
      Message m;
      if (!ReadExact(m.bytes, 1)) return;
      switch (m.bytes[0]) {
        case kSoh:
          if (!ReadExact(m.bytes, 133)) return;
          m.kind = eotSeen ? Kind::Closing : Kind::Header;
          break;
        case kStx:
          if (!ReadExact(m.bytes, 1029)) return;
          m.kind = Kind::Data;
          break;
        case kEot:
          m.kind = Kind::Eot;
          eotSeen = true;
          break;
        default:
          m.kind = Kind::Stray;
          break;
      }
      std::size_t index = 0;
      {
        std::lock_guard<std::mutex> guard(lock_);
        messages_.push_back(m);
        index = messages_.size() - 1;
      }
      const Answer a = policy_(m, index);
      if (!a.now.empty()) pty_.Write(a.now);
      if (!a.later.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(a.laterMs));
        pty_.Write(a.later);
      }
    }
  }

  platform::PseudoTerminal& pty_;
  Policy policy_;
  mutable std::mutex lock_;
  std::vector<Message> messages_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The bootloader's way: ACK to everything.
Answer Plain(const Message& m, std::size_t) {
  if (m.kind == Kind::Stray) return {};
  return {{kAck}, {}, 0};
}

// The way of a standard receiver: 'C' after block 0's ACK, NAK to the first
// EOT, ACK and 'C' to the second, ACK to the closing block.
Answer Standard(const Message& m, std::size_t, int& eots) {
  switch (m.kind) {
    case Kind::Header: return {{kAck, kC}, {}, 0};
    case Kind::Data: return {{kAck}, {}, 0};
    case Kind::Eot: return ++eots == 1 ? Answer{{kNak}, {}, 0} : Answer{{kAck}, {kC}, 10};
    case Kind::Closing: return {{kAck}, {}, 0};
    case Kind::Stray: break;
  }
  return {};
}

class Ymodem : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(line.ok);
    platform::SetClockScale(kScale);
  }
  void TearDown() override { platform::SetClockScale(1.0); }

  LoaderStatusSink Sink() {
    return [this](int, unsigned message, int code, std::intptr_t value) {
      if (message != MSG_LOADER_STATUS) return;
      std::lock_guard<std::mutex> guard(statusLock);
      statuses.emplace_back(code, value);
    };
  }

  MappedPty line;
  TSerCom port{kTestPort, 921600, 8192};
  std::mutex statusLock;
  std::vector<std::pair<int, std::intptr_t>> statuses;
  TVexLoad loader{0, &port, Sink()};
};

struct LayoutCase {
  const char* what;
  std::size_t size;
  const char* name;
};

// Sizes 0 (one block of SUB only), 1500 (a short last block), 2048 (a last
// block of SUB only) and 300 full blocks (numbers wrap from 255 to 0).
TEST_F(Ymodem, BlockLayoutAndProgress) {
  const LayoutCase cases[] = {
      {"empty image", 0, "kd34.bin"},
      {"1500 bytes", 1500, "FPGAimage.bin"},
      {"2048 bytes", 2048, "kd34.bin"},
      {"300 full blocks", 300 * 1024, "FPGAimage.bin"},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard<std::mutex> guard(statusLock);
      statuses.clear();
    }
    const Bytes image = fwtools::PatternPayload(0x1000, c.size);
    Receiver rx(line.pty, Plain);
    const std::int64_t result = loader.YmodemSend(image.data(), c.name, static_cast<std::uint32_t>(c.size));
    rx.Stop();
    EXPECT_EQ(result, static_cast<std::int64_t>(c.size));
    EXPECT_EQ(loader.GetErrorCode(), 0);

    const Bytes stream = rx.Stream();
    const Bytes expected = ExpectedStream(image, c.name);
    ASSERT_EQ(stream.size(), expected.size());
    EXPECT_TRUE(stream == expected) << "first difference at byte "
                                    << (std::mismatch(stream.begin(), stream.end(), expected.begin()).first - stream.begin());

    // One report per data block: full block j gives j * 100 / full + 1, the last one 100.
    const int code = std::string(c.name) == "kd34.bin" ? 6 : 11;
    std::vector<std::pair<int, std::intptr_t>> want;
    const std::size_t full = c.size / 1024;
    for (std::size_t j = 0; j < full; ++j) want.emplace_back(code, static_cast<std::intptr_t>(j * 100 / full + 1));
    want.emplace_back(code, 100);
    std::lock_guard<std::mutex> guard(statusLock);
    EXPECT_EQ(statuses, want);
  }
}

TEST_F(Ymodem, SpotChecksOfTheLayoutAsWritten) {
  const Bytes image = fwtools::PatternPayload(0, 300 * 1024);
  Receiver rx(line.pty, Plain);
  ASSERT_EQ(loader.YmodemSend(image.data(), "kd34.bin", 300 * 1024), 300 * 1024);
  rx.Stop();
  const std::vector<Message> m = rx.Messages();
  ASSERT_EQ(m.size(), 1u + 301u + 1u + 1u);
  // Block 0: SOH 00 FF, then "kd34.bin", a zero, "307200", zeros.
  const std::string text = "kd34.bin";
  EXPECT_EQ(Bytes(m[0].bytes.begin(), m[0].bytes.begin() + 3), (Bytes{0x01, 0x00, 0xFF}));
  EXPECT_EQ(std::string(m[0].bytes.begin() + 3, m[0].bytes.begin() + 11), text);
  EXPECT_EQ(m[0].bytes[11], 0);
  EXPECT_EQ(std::string(m[0].bytes.begin() + 12, m[0].bytes.begin() + 18), "307200");
  EXPECT_EQ(m[0].bytes[18], 0);
  // Block 255, then 256 numbered 0 with complement 255, then 257 numbered 1.
  EXPECT_EQ(Bytes(m[255].bytes.begin(), m[255].bytes.begin() + 3), (Bytes{0x02, 0xFF, 0x00}));
  EXPECT_EQ(Bytes(m[256].bytes.begin(), m[256].bytes.begin() + 3), (Bytes{0x02, 0x00, 0xFF}));
  EXPECT_EQ(Bytes(m[257].bytes.begin(), m[257].bytes.begin() + 3), (Bytes{0x02, 0x01, 0xFE}));
  // The last data block is all SUB; its CRC is that of 1024 bytes 0x1A.
  const Bytes& last = m[301].bytes;
  EXPECT_EQ(Bytes(last.begin() + 3, last.end() - 2), Bytes(1024, 0x1A));
  // EOT alone, then SOH 00 FF, 128 zeros, CRC 00 00.
  EXPECT_EQ(m[302].bytes, Bytes{0x04});
  Bytes closing{0x01, 0x00, 0xFF};
  closing.resize(3 + 128, 0);
  closing.push_back(0);
  closing.push_back(0);
  EXPECT_EQ(m[303].bytes, closing);
}

struct AnswerCase {
  const char* what;
  Receiver::Policy policy;
  std::int64_t result;  // the size, or -1
  int errorCode;
  // What the receiver has seen when the sender has given up or ended.
  std::vector<Kind> seen;
};

// 2048 bytes: block 0, data blocks 1 to 3, EOT, closing block.
TEST_F(Ymodem, AnswersAndTheirOutcome) {
  const auto answerBy = [](std::function<Answer(const Message&, std::size_t)> f) { return f; };
  const std::vector<Kind> all = {Kind::Header, Kind::Data, Kind::Data, Kind::Data, Kind::Eot, Kind::Closing};
  int eots = 0;
  int closings = 0;
  const AnswerCase cases[] = {
      {"plain bootloader", Plain, 2048, 0, all},
      {"standard receiver: 'C' after block 0, NAK to the first EOT, 'C' after the second",
       answerBy([&eots](const Message& m, std::size_t i) { return Standard(m, i, eots); }), 2048, 0,
       {Kind::Header, Kind::Data, Kind::Data, Kind::Data, Kind::Eot, Kind::Eot, Kind::Closing}},
      {"block 0 answered by 'C' alone",
       answerBy([](const Message& m, std::size_t i) { return m.kind == Kind::Header ? Answer{{kC}, {}, 0} : Plain(m, i); }),
       2048, 0, all},
      {"block 0 answered by another byte",
       answerBy([](const Message& m, std::size_t i) { return m.kind == Kind::Header ? Answer{{0x18}, {}, 0} : Plain(m, i); }),
       -1, -105, {Kind::Header}},
      {"second data block answered by NAK",
       answerBy([](const Message& m, std::size_t i) { return i == 2 ? Answer{{kNak}, {}, 0} : Plain(m, i); }), -1,
       -105, {Kind::Header, Kind::Data, Kind::Data}},
      {"a later data block answered by 'C'",
       answerBy([](const Message& m, std::size_t i) { return i == 2 ? Answer{{kC}, {}, 0} : Plain(m, i); }), -1, -105,
       {Kind::Header, Kind::Data, Kind::Data}},
      // A standard receiver that is slow to ask for the data: its 'C' comes
      // once the first data block is on its way, and is no answer to it.
      {"block 0 answered by ACK, and 'C' only 80 ms later",
       answerBy([](const Message& m, std::size_t i) {
         return m.kind == Kind::Header ? Answer{{kAck}, {kC}, 80} : Plain(m, i);
       }),
       2048, 0, all},
      {"first data block answered by 'C' alone",
       answerBy([](const Message& m, std::size_t i) { return i == 1 ? Answer{{kC}, {}, 0} : Plain(m, i); }), -1, -106,
       {Kind::Header, Kind::Data}},
      {"EOT answered by another byte than NAK",
       answerBy([](const Message& m, std::size_t i) { return m.kind == Kind::Eot ? Answer{{0x55}, {}, 0} : Plain(m, i); }),
       2048, 0, all},
      {"EOT answered by 'C' first, then ACK",
       answerBy([](const Message& m, std::size_t i) { return m.kind == Kind::Eot ? Answer{{kC}, {kAck}, 20} : Plain(m, i); }),
       2048, 0, all},
      {"every EOT answered by NAK",
       answerBy([](const Message& m, std::size_t i) { return m.kind == Kind::Eot ? Answer{{kNak}, {}, 0} : Plain(m, i); }),
       -1, -105, {Kind::Header, Kind::Data, Kind::Data, Kind::Data, Kind::Eot, Kind::Eot}},
      {"closing block answered by 'C' and ACK together",
       answerBy([](const Message& m, std::size_t i) { return m.kind == Kind::Closing ? Answer{{kC, kAck}, {}, 0} : Plain(m, i); }),
       2048, 0, all},
      // A standard receiver may clear its line after its ACK to EOT and then
      // ask for the next header: the closing block goes again.
      {"closing block lost by the receiver, which asks for a header with 'C'",
       answerBy([&closings](const Message& m, std::size_t i) {
         if (m.kind != Kind::Closing) return Plain(m, i);
         return ++closings == 1 ? Answer{{kC}, {}, 0} : Answer{{kAck}, {}, 0};
       }),
       2048, 0, {Kind::Header, Kind::Data, Kind::Data, Kind::Data, Kind::Eot, Kind::Closing, Kind::Closing}},
      {"closing block answered by 'C' every time: sent three times",
       answerBy([](const Message& m, std::size_t i) { return m.kind == Kind::Closing ? Answer{{kC}, {}, 0} : Plain(m, i); }),
       -1, -106, {Kind::Header, Kind::Data, Kind::Data, Kind::Data, Kind::Eot, Kind::Closing, Kind::Closing, Kind::Closing}},
      {"closing block answered by NAK",
       answerBy([](const Message& m, std::size_t i) { return m.kind == Kind::Closing ? Answer{{kNak}, {}, 0} : Plain(m, i); }),
       -1, -105, all},
      {"no answer to the first data block",
       answerBy([](const Message& m, std::size_t i) { return i == 1 ? Answer{} : Plain(m, i); }), -1, -106,
       {Kind::Header, Kind::Data}},
      {"no answer to block 0", answerBy([](const Message&, std::size_t) { return Answer{}; }), -1, -106, {Kind::Header}},
      {"no answer to the closing block",
       answerBy([](const Message& m, std::size_t i) { return m.kind == Kind::Closing ? Answer{} : Plain(m, i); }), -1,
       -106, all},
  };
  const Bytes image = fwtools::PatternPayload(0x40, 2048);
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.what);
    eots = 0;
    closings = 0;
    TVexLoad fresh(0, &port, Sink());
    Receiver rx(line.pty, c.policy);
    const std::uint32_t start = platform::GetTickCount();
    EXPECT_EQ(fresh.YmodemSend(image.data(), "kd34.bin", 2048), c.result);
    const std::uint32_t elapsed = platform::GetTickCount() - start;
    // Whatever the sender might still put on the line after giving up arrives meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    rx.Stop();
    EXPECT_EQ(fresh.GetErrorCode(), c.errorCode);
    std::vector<Kind> seen;
    for (const Message& m : rx.Messages()) seen.push_back(m.kind);
    EXPECT_EQ(seen, c.seen);
    // A missing answer takes 100 polls of 40 ms (of W = 6 ms after block 0).
    if (c.errorCode == -106 && c.seen.back() != Kind::Closing) {
      EXPECT_GE(elapsed, c.seen.size() == 1 ? 600u : 4000u);
    }
  }
}

// The first answer is waited for in 101 pauses of W (one after block 0, one
// after each of 100 polls), W = ((S div 2048) x 180 + 180) div 100 + 5 ms for
// an image of S bytes: a receiver that never answers block 0 is given up
// after 101 W.
TEST_F(Ymodem, FirstAnswerIsWaitedForLongerForALargerImage) {
  // Every pause that a loaded machine stretches counts 101 times: a slower
  // clock keeps the stretch small against the wait.
  platform::SetClockScale(fwtest::ClockSpeedUp(2.0));
  const std::uint32_t sizes[] = {0, 20 * 1024, 50 * 1024};
  for (const std::uint32_t size : sizes) {
    const std::uint32_t w = ((size / 2048u) * 180u + 180u) / 100u + 5u;
    SCOPED_TRACE(std::to_string(size) + " bytes, W = " + std::to_string(w) + " ms");
    const Bytes image(size, 0x33);
    TVexLoad fresh(0, &port, Sink());
    Receiver rx(line.pty, [](const Message&, std::size_t) { return Answer{}; });
    const std::uint32_t start = platform::GetTickCount();
    EXPECT_EQ(fresh.YmodemSend(image.data(), "kd34.bin", size), -1);
    const std::uint32_t elapsed = platform::GetTickCount() - start;
    rx.Stop();
    EXPECT_EQ(fresh.GetErrorCode(), -106);
    EXPECT_EQ(rx.Messages().size(), 1u) << "block 0 only";
    // Each pause may run a little long on a loaded machine, never short.
    EXPECT_GE(elapsed, 101u * w);
    EXPECT_LE(elapsed, 101u * w * 12u / 10u + 101u * 4u + 200u);
  }
}

TEST_F(Ymodem, NameAndSizeThatDoNotFitBlock0AreRefusedBeforeAnythingIsSent) {
  Receiver rx(line.pty, Plain);
  const Bytes image(10, 0x11);
  // 125 characters of name and the size "10" fill 127 bytes and fit; 126 do not.
  EXPECT_EQ(loader.YmodemSend(image.data(), std::string(125, 'a'), 10), 10);
  const std::size_t sentBefore = rx.Messages().size();
  EXPECT_EQ(loader.YmodemSend(image.data(), std::string(126, 'a'), 10), -1);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  rx.Stop();
  EXPECT_EQ(rx.Messages().size(), sentBefore);
  EXPECT_EQ(loader.GetErrorCode(), 0);
}

TEST_F(Ymodem, LineLostMidwayEndsWithoutAnErrorCode) {
  const Bytes image(4096, 0x22);
  Receiver rx(line.pty, [this](const Message& m, std::size_t) {
    if (m.kind == Kind::Header) return Answer{{kAck}, {}, 0};
    // The device goes away before it answers the first data block.
    line.pty.Close();
    return Answer{};
  });
  EXPECT_EQ(loader.YmodemSend(image.data(), "kd34.bin", 4096), -1);
  rx.Stop();
  EXPECT_EQ(loader.GetErrorCode(), 0);
}

}  // namespace
