// The worker's bootloader link, used from the test's thread on a worker
// whose thread is not started: frame bytes and reply rules against a
// scripted bootloader, block transfers, the version query and the baud
// change against the simulated motor.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "library/Tvaultcore.h"
#include "loader/shared/Checksums.h"
#include "platform/Clock.h"
#include "platform/PortNames.h"
#include "sim/Simmotor.h"
#include "tests/LoaderPeer.h"
#include "tests/TestClock.h"

using namespace loadertest;

namespace {

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

template <typename F>
void ExpectProtocolFault(F&& action) {
  try {
    action();
    ADD_FAILURE() << "no protocol fault";
  } catch (int e) {
    EXPECT_EQ(e, 1);
  } catch (...) {
    ADD_FAILURE() << "another exception than the integer 1";
  }
}

// A worker on a scripted line.
struct ScriptBench {
  MappedPty line;
  TVaultCore core{kTestPort};
  ScriptedPeer peer{line.pty};
  ScriptBench() { core.Port->Open(); }
};

TEST(VaultBootLink, FramesOnTheWire) {
  struct Row {
    const char* what;
    std::uint8_t first;
    Bytes data;
    Bytes wire;
  } rows[] = {
      {"info", 0xA8, {}, {0xA8, 0x00, 0x58}},
      {"first byte passed whole", 0x08, {}, {0x08, 0x00, 0xF8}},
      {"hello", 0xA0, {}, {0xA0, 0x00, 0x60}},
      {"baud index 5", 0xAB, {0x05}, {0xAB, 0x01, 0x05, 0x4F}},
      {"start application", 0xA7, {}, {0xA7, 0x00, 0x59}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ScriptBench b;
    ASSERT_TRUE(b.line.ok);
    b.peer.Start({});
    b.core.SendFrame(row.first, row.data.empty() ? nullptr : row.data.data(), static_cast<int>(row.data.size()));
    platform::Sleep(20);
    b.peer.Stop();
    EXPECT_EQ(b.peer.Received(), row.wire);
  }
}

TEST(VaultBootLink, FrameThatCannotBeBuiltIsRefusedBeforeAnyByte) {
  ScriptBench b;
  ASSERT_TRUE(b.line.ok);
  b.peer.Start({});
  ExpectProtocolFault([&] { b.core.SendFrame(0xA1, nullptr, 4); });
  const Bytes big(256, 1);
  ExpectProtocolFault([&] { b.core.SendFrame(0xA1, big.data(), 256); });
  ExpectProtocolFault([&] { b.core.WriteBlock(0x1000, nullptr, 16); });
  platform::Sleep(20);
  b.peer.Stop();
  EXPECT_TRUE(b.peer.Received().empty());
}

TEST(VaultBootLink, ReplyRules) {
  struct Row {
    const char* what;
    int command;
    Bytes reply;
    int result;  // -1: protocol fault
    Bytes data;
  } rows[] = {
      {"eight info bytes", 8, Frame(0xA8, {9, 8, 7, 6, 5, 4, 3, 2}), 9, {9, 8, 7, 6, 5, 4, 3, 2}},
      // Length byte 0x13: three data bytes; the checksum counts 3, not 0x13.
      {"high nibble of the length", 8,
       {0xA8, 0x13, 0x05, 0x06, 0x07, static_cast<std::uint8_t>(0x100 - ((0xA8 + 3 + 5 + 6 + 7) & 0xFF))}, 5,
       {5, 6, 7}},
      {"no data", 0, Frame(0xA0), 0, {}},
      {"reply of another command", 0, Frame(0xA1), -1, {}},
      {"checksum wrong", 8, {0xA8, 0x01, 0x05, 0x00}, -1, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ScriptBench b;
    ASSERT_TRUE(b.line.ok);
    ASSERT_TRUE(b.line.pty.Write(row.reply));
    std::uint8_t out[16] = {};
    if (row.result < 0) {
      ExpectProtocolFault([&] { b.core.ReadReply(row.command, 500, out); });
      continue;
    }
    EXPECT_EQ(b.core.ReadReply(row.command, 500, out), row.result);
    EXPECT_EQ(Bytes(out, out + row.data.size()), row.data);
  }
}

TEST(VaultBootLink, ReplyByteThatDoesNotComeIsTheLineError) {
  ScriptBench b;
  ASSERT_TRUE(b.line.ok);
  const std::uint32_t start = platform::GetTickCount();
  try {
    b.core.ReadReply(0, 300, nullptr);
    ADD_FAILURE() << "no error";
  } catch (const TSerErr& e) {
    EXPECT_EQ(e.code, 3);
    EXPECT_STREQ(e.Message(), "No Data");
  }
  EXPECT_GE(platform::GetTickCount() - start, 290u);
}

TEST(VaultBootLink, BlockReadRequestBytes) {
  ScriptBench b;
  ASSERT_TRUE(b.line.ok);
  b.peer.Start({});
  std::uint8_t buffer[84];
  EXPECT_ANY_THROW(b.core.ReadBlock(0x8000, buffer, 84));
  b.peer.Stop();
  const Bytes sent = b.peer.Received();
  ASSERT_GE(sent.size(), 8u);
  EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 8), (Bytes{0xA3, 0x05, 0x00, 0x80, 0x00, 0x00, 0x54, 0x84}));
}

// Whatever waits in the input when a request goes out came unasked: a
// late or doubled reply is never read as the answer to that request.
TEST(VaultBootLink, ARequestDropsWhatWaitsBeforeIt) {
  struct Row {
    const char* what;
    Bytes stray;
  } rows[] = {
      {"a copy of the reply the request gets", Frame(0xA0, {9})},
      {"the rest of a reply that failed", {0x01, 0xA0, 0x01}},
      {"one noise byte", {0x5A}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ScriptBench b;
    ASSERT_TRUE(b.line.ok);
    ASSERT_TRUE(b.line.pty.Write(row.stray));
    platform::Sleep(30);
    b.peer.Start({{Frame(0xA0), Frame(0xA0, {7})}});
    b.core.SendFrame(0xA0, nullptr, 0);
    EXPECT_EQ(b.core.ReadReply(0, 500, nullptr), 7);
    b.peer.Stop();
  }
}

// A whole reply that comes before the awaited one is dropped only when it
// is known to be on its way: an end that an earlier exchange waited for in
// vain, or a copy of the reply just read (once). Any other reply fails the
// exchange, a late baud reply among them: it tells that the bootloader is
// at another rate.
TEST(VaultBootLink, OnlyAReplyKnownToBeOnItsWayIsDroppedBeforeTheAwaitedOne) {
  Bytes damagedEnd = Frame(0xA4, {0});
  damagedEnd.back() = static_cast<std::uint8_t>(damagedEnd.back() + 1);
  struct Row {
    const char* what;
    int waitedInVain;   // a reply an earlier exchange waited for in vain (-1: none)
    Bytes readBefore;   // a reply read before, with ReadReply of its command
    Bytes line;         // what comes then
    int command;        // what is awaited
    int result;         // -1: protocol fault
  } rows[] = {
      {"the end an earlier exchange waited for", 4, {}, Join({Frame(0xA4, {0}), Frame(0xA1, {5})}), 1, 5},
      {"an end nobody waited for", -1, {}, Join({Frame(0xA4, {0}), Frame(0xA1, {5})}), 1, -1},
      {"the owed end, damaged", 4, {}, Join({damagedEnd, Frame(0xA1, {5})}), 1, -1},
      {"a copy of the reply just read", -1, Frame(0xA1, {0}), Join({Frame(0xA1, {0}), Frame(0xA4, {6})}), 4, 6},
      {"a reply like the one just read but not the same", -1, Frame(0xA1, {0}), Join({Frame(0xA1, {1}), Frame(0xA4, {6})}),
       4, -1},
      {"a second copy", -1, Frame(0xA1, {0}), Join({Frame(0xA1, {0}), Frame(0xA1, {0}), Frame(0xA4, {6})}), 4, -1},
      {"the baud reply an earlier exchange waited for", 11, {}, Join({Frame(0xAB), Frame(0xA0, {7})}), 0, -1},
      {"the acceptance an earlier exchange waited for", 1, {}, Join({Frame(0xA1), Frame(0xA0, {7})}), 0, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ScriptBench b;
    ASSERT_TRUE(b.line.ok);
    if (row.waitedInVain >= 0) {
      EXPECT_THROW(b.core.ReadReply(row.waitedInVain, 50, nullptr), TSerErr);
    }
    if (!row.readBefore.empty()) {
      ASSERT_TRUE(b.line.pty.Write(row.readBefore));
      b.core.ReadReply(row.readBefore[0] - 0xA0, 500, nullptr);
    }
    ASSERT_TRUE(b.line.pty.Write(row.line));
    if (row.result < 0) {
      ExpectProtocolFault([&] { b.core.ReadReply(row.command, 500, nullptr); });
      continue;
    }
    EXPECT_EQ(b.core.ReadReply(row.command, 500, nullptr), row.result);
  }
}

// The version number tells which check word and which road the jobs use: a
// reply too short to carry it does not set it, nor the revision bytes.
TEST(VaultBootLink, VersionQueryTakesOnlyTheBytesTheReplyCarries) {
  const Bytes info = Frame(0xA8);
  struct Row {
    const char* what;
    Bytes reply;
    int version;
    std::string text;
    std::uint16_t hardware;
  } rows[] = {
      {"two bytes: no version", Frame(0xA8, {0x01, 0x02}), 0, "N/A", 0},
      {"three bytes: the version without a revision", Frame(0xA8, {0x01, 0x02, 0x23}), 0x23, "V2.3", 0},
      {"seven bytes: the revision too", Frame(0xA8, {0x01, 0x02, 0x23, 0, 0, 0x05, 0x02}), 0x23, "V2.3", 0x0205},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ScriptBench b;
    ASSERT_TRUE(b.line.ok);
    b.peer.Start(std::vector<PeerStep>(5, PeerStep{info, row.reply}));
    EXPECT_EQ(b.core.ReadBooterVersion(), row.version);
    b.peer.Stop();
    int version = -1;
    std::string text;
    std::uint16_t hardware = 0xFFFF;
    b.core.GetBooterData(version, text, hardware);
    EXPECT_EQ(version, row.version);
    EXPECT_EQ(text, row.text);
    EXPECT_EQ(hardware, row.hardware);
  }
}

// ---------------------------------------------------------------------------
// Against the simulated motor's bootloader.

constexpr int kSimPort = 45;

struct SimBench {
  sim::SimMotor motor;
  std::unique_ptr<TVaultCore> core;
  bool ok = false;

  explicit SimBench(sim::Scenario sc) : motor(Adjust(sc)) {
    if (!motor.Start() || !platform::MapPortToDevice(kSimPort, motor.SlavePath())) return;
    core = std::make_unique<TVaultCore>(kSimPort);
    core->Port->Open();
    ok = core->Port->IsOpen();
  }
  ~SimBench() {
    core.reset();
    motor.Stop();
    platform::UnmapPort(kSimPort);
  }
  static sim::Scenario Adjust(sim::Scenario sc) {
    sc.startInBootloader = true;
    sc.catchBaud = 19200;
    return sc;
  }
};

sim::Scenario Booter(int version) {
  sim::Scenario sc;
  sc.bootloaderType = 2;
  sc.booterVersion = version;
  return sc;
}

TEST(VaultBootLink, BlockReadChecksTheWordOfTheBooterVersion) {
  for (int version : {49, 50}) {
    SCOPED_TRACE(version);
    sim::Scenario sc = Booter(version);
    Bytes record(84);
    for (std::size_t i = 0; i < record.size(); ++i) record[i] = static_cast<std::uint8_t>(i * 7 + 1);
    sc.memory.push_back({0x8000, record});
    SimBench b(sc);
    ASSERT_TRUE(b.ok);
    b.core->BooterVersion.store(version);
    std::uint8_t buffer[84] = {};
    b.core->ReadBlock(0x8000, buffer, 84);
    EXPECT_EQ(Bytes(buffer, buffer + 84), record);
    // The other version's check word is refused.
    b.core->BooterVersion.store(version == 49 ? 50 : 49);
    ExpectProtocolFault([&] { b.core->ReadBlock(0x8000, buffer, 84); });
  }
}

TEST(VaultBootLink, BlockReadWithACorruptCheckWord) {
  sim::Scenario sc = Booter(50);
  sc.faults.push_back({sim::Fault::CorruptCheckWord, -1, 0});
  SimBench b(sc);
  ASSERT_TRUE(b.ok);
  b.core->BooterVersion.store(50);
  std::uint8_t buffer[16] = {};
  ExpectProtocolFault([&] { b.core->ReadBlock(0x8000, buffer, 16); });
}

TEST(VaultBootLink, BlockWriteLandsInFlashWithItsCheckWord) {
  for (int version : {30, 50}) {
    SCOPED_TRACE(version);
    SimBench b(Booter(version));
    ASSERT_TRUE(b.ok);
    b.core->BooterVersion.store(version);
    Bytes data(300);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13 + version);
    b.core->WriteBlock(0x12000, data.data(), static_cast<int>(data.size()));
    EXPECT_EQ(b.motor.ReadMemory(0x12000, 300), data);
    const auto frames = b.motor.Frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().first, 0xA1);
    EXPECT_EQ(frames.back().data, (Bytes{0x01, 0x20, 0x00, 0x01, 0x2C}));
  }
}

TEST(VaultBootLink, BlockWriteWhoseProgrammingFails) {
  sim::Scenario sc = Booter(50);
  sc.faults.push_back({sim::Fault::FlashWriteError, -1, 0});
  SimBench b(sc);
  ASSERT_TRUE(b.ok);
  b.core->BooterVersion.store(50);
  const Bytes data(64, 0x5A);
  // The first BL_DONE carries 0, the second the programming failure.
  ExpectProtocolFault([&] { b.core->WriteBlock(0x12000, data.data(), 64); });
}

TEST(VaultBootLink, VersionQueryOfOlderAndNewerBooters) {
  struct Row {
    int version;
    std::uint32_t fullVersion;
    int hardwareRevision;
    std::string text;
  } rows[] = {
      {0x23, 0, 0x0203, "V2.3"},
      {50, 0x01020304, 0x0A01, "V1.2.3.4"},
      {49, 0, -1, "V3.1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    sim::Scenario sc = Booter(row.version);
    sc.fullVersion = row.fullVersion;
    sc.hardwareRevision = row.hardwareRevision;
    SimBench b(sc);
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(b.core->ReadBooterVersion(), row.version);
    int version = 0;
    std::string text;
    std::uint16_t hardware = 0;
    b.core->GetBooterData(version, text, hardware);
    EXPECT_EQ(version, row.version);
    EXPECT_EQ(text, row.text);
    EXPECT_EQ(hardware, row.hardwareRevision < 0 ? 0 : row.hardwareRevision);
  }
}

TEST(VaultBootLink, VersionQueryOfASilentBooterMakesFiveAttempts) {
  sim::Scenario sc = Booter(30);
  sc.faults.push_back({sim::Fault::InfoSilent, -1, 0});
  SimBench b(sc);
  ASSERT_TRUE(b.ok);
  EXPECT_EQ(b.core->ReadBooterVersion(), 0);
  int version = -1;
  std::string text;
  std::uint16_t hardware = 0;
  b.core->GetBooterData(version, text, hardware);
  EXPECT_EQ(text, "N/A");
  EXPECT_EQ(version, 0);
  int infos = 0;
  for (const auto& f : b.motor.Frames()) infos += f.first == 0xA8 ? 1 : 0;
  EXPECT_EQ(infos, 5);
}

TEST(VaultBootLink, NewerBooterWhoseVersionReplyFailsKeepsTheInfoVersion) {
  sim::Scenario sc = Booter(0x32);
  sc.faults.push_back({sim::Fault::VersionSilent, -1, 0});
  SimBench b(sc);
  ASSERT_TRUE(b.ok);
  EXPECT_EQ(b.core->ReadBooterVersion(), 0x32);
  int version = 0;
  std::string text;
  std::uint16_t hardware = 0;
  b.core->GetBooterData(version, text, hardware);
  EXPECT_EQ(text, "V3.2");
}

TEST(VaultBootLink, BaudChange) {
  SimBench b(Booter(30));
  ASSERT_TRUE(b.ok);
  const std::size_t framesBefore = b.motor.Frames().size();
  EXPECT_EQ(b.core->SetUpdateBaud(9), 1);
  EXPECT_EQ(b.core->SetUpdateBaud(-1), 1);
  EXPECT_EQ(b.motor.Frames().size(), framesBefore) << "an index outside the table sends nothing";
  EXPECT_EQ(b.core->SetUpdateBaud(5), 1);
  EXPECT_EQ(b.core->Port->BaudRate(), 115200);
  EXPECT_EQ(b.motor.ListenBaud(), 115200);
}

TEST(VaultBootLink, RefusedBaudChangeFails) {
  sim::Scenario sc = Booter(30);
  sc.acceptSetBaud = 0;
  SimBench b(sc);
  ASSERT_TRUE(b.ok);
  EXPECT_EQ(b.core->SetUpdateBaud(5), -1);
  // The bootloader stayed where it was, and so does the port.
  EXPECT_EQ(b.core->Port->BaudRate(), 19200);
  EXPECT_EQ(b.motor.ListenBaud(), 19200);
}


// ---------------------------------------------------------------------------
// Keeping the link in step against the simulated motor.

// Two blocks whose check words are both valid: a reply to the one read as
// the answer to the other would go unnoticed.
sim::Scenario TwoBlocks(int version) {
  sim::Scenario sc = Booter(version);
  sc.memory.push_back({0x8000, Bytes(64, 0x11)});
  sc.memory.push_back({0x9000, Bytes(64, 0x22)});
  return sc;
}

TEST(VaultBootLink, AReplyLatePastItsWaitIsWaitedOutBeforeTheNextRequest) {
  ClockScaleGuard guard;
  platform::SetClockScale(fwtest::ClockSpeedUp(4));
  sim::Scenario sc = TwoBlocks(50);
  sc.faultReplyFirst = 0xA3;
  sc.replyLateMs = 1500;
  sc.faults.push_back({sim::Fault::ReplyLate, 1, 0});
  SimBench b(sc);
  ASSERT_TRUE(b.ok);
  b.core->BooterVersion.store(50);
  std::uint8_t buffer[64] = {};
  EXPECT_ANY_THROW(b.core->ReadBlock(0x8000, buffer, 64));
  EXPECT_TRUE(b.core->ResyncLink(4500));
  b.core->ReadBlock(0x9000, buffer, 64);
  EXPECT_EQ(Bytes(buffer, buffer + 64), Bytes(64, 0x22)) << "the late reply was taken for the next";
  EXPECT_TRUE(b.core->LinkInStep());
}

TEST(VaultBootLink, ACopyOfAReplyIsNoticedAndDropped) {
  ClockScaleGuard guard;
  platform::SetClockScale(fwtest::ClockSpeedUp(4));
  sim::Scenario sc = TwoBlocks(50);
  sc.faultReplyFirst = 0xA3;
  sc.faults.push_back({sim::Fault::ReplyDoubled, 1, 0});
  SimBench b(sc);
  ASSERT_TRUE(b.ok);
  b.core->BooterVersion.store(50);
  std::uint8_t buffer[64] = {};
  b.core->ReadBlock(0x8000, buffer, 64);
  EXPECT_EQ(Bytes(buffer, buffer + 64), Bytes(64, 0x11));
  EXPECT_FALSE(b.core->LinkInStep()) << "the copy went unnoticed";
  EXPECT_TRUE(b.core->ResyncLink(4500));
  EXPECT_TRUE(b.core->LinkInStep());
  b.core->ReadBlock(0x9000, buffer, 64);
  EXPECT_EQ(Bytes(buffer, buffer + 64), Bytes(64, 0x22));
}

TEST(VaultBootLink, ResyncOfASilentBooterEndsWithinItsLimit) {
  ClockScaleGuard guard;
  platform::SetClockScale(fwtest::ClockSpeedUp(4));
  sim::Scenario sc = Booter(50);
  sc.faults.push_back({sim::Fault::Silent, -1, 0});
  SimBench b(sc);
  ASSERT_TRUE(b.ok);
  const std::uint32_t start = platform::GetTickCount();
  EXPECT_FALSE(b.core->ResyncLink(3000));
  const std::uint32_t spent = platform::GetTickCount() - start;
  EXPECT_GE(spent, 3000u);
  EXPECT_LT(spent, 3000u + 2000u + 1000u) << "one greeting more than the limit allows";
  EXPECT_FALSE(b.core->LinkInStep());
}

// A block write whose reply the line spoils may leave the bootloader waiting
// for the payload: the recovery completes it with filler and drops the
// statuses before it greets, so that the greeting is answered and the next
// write lands whole.
TEST(VaultBootLink, ARecoveryBringsABootloaderWaitingForItsPayloadBackToItsFrames) {
  ClockScaleGuard guard;
  platform::SetClockScale(fwtest::ClockSpeedUp(4));
  struct Row {
    const char* what;
    sim::Fault fault;
    std::uint8_t replyFirst;
    bool payloadSent;  // the block went out before the reply failed
  } rows[] = {
      {"the acceptance with a bad checksum", sim::Fault::ReplyBadChecksum, 0xA1, false},
      {"noise before the acceptance", sim::Fault::NoiseBeforeReply, 0xA1, false},
      {"payload bytes lost on the line", sim::Fault::PayloadBytesLost, 0, true},
  };
  // The data and its check word.
  EXPECT_EQ(TVaultCore::WritePayloadBytes(300), 304u);
  const Bytes block = [] {
    Bytes b(300);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 13 + 5);
    return b;
  }();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    sim::Scenario sc = Booter(53);
    sc.faultReplyFirst = row.replyFirst;
    sc.faults.push_back({row.fault, 1, 0});
    SimBench b(sc);
    ASSERT_TRUE(b.ok);
    b.core->BooterVersion.store(53);
    EXPECT_ANY_THROW(b.core->WriteBlock(0x4000, block.data(), static_cast<int>(block.size())));
    EXPECT_TRUE(b.core->RecoverLink(TVaultCore::WritePayloadBytes(static_cast<int>(block.size())), 4500));
    EXPECT_TRUE(b.core->LinkInStep());
    // Nothing stored: the payload the bootloader waited for was completed
    // with 0xFF bytes, never with a greeting.
    const std::vector<sim::WriteRecord> writes = b.motor.Writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_FALSE(writes[0].stored);
    if (!row.payloadSent) {
      EXPECT_EQ(writes[0].data, Bytes(block.size(), 0xFF));
    }
    b.core->WriteBlock(0x4000, block.data(), static_cast<int>(block.size()));
    EXPECT_EQ(b.motor.ReadMemory(0x4000, static_cast<std::uint32_t>(block.size())), block);
  }
}

// The end of an erase whose reply failed is waited for: what it says is the
// erase's outcome; damaged, it says nothing.
TEST(VaultBootLink, TheEndOfAnEraseWhoseReplyFailedIsWaitedFor) {
  ClockScaleGuard guard;
  platform::SetClockScale(fwtest::ClockSpeedUp(4));
  using End = TVaultCore::TEraseEnd;
  struct Row {
    const char* what;
    std::vector<sim::FaultSwitch> faults;
    std::uint8_t replyFirst;
    End end;
  } rows[] = {
      {"its end after the wait", {{sim::Fault::ReplyLate, 1, 0}}, 0xA4, End::Ended},
      {"its end after the wait, with a failure", {{sim::Fault::ReplyLate, 1, 0}, {sim::Fault::EraseFails, 1, 0}},
       0xA4, End::Failed},
      {"its end damaged", {{sim::Fault::ReplyBadChecksum, 1, 0}}, 0xA4, End::NotKnown},
      {"noise before a refusal", {{sim::Fault::NoiseBeforeReply, 1, 0}, {sim::Fault::RefuseErase, 1, 0}}, 0xA2,
       End::Refused},
      {"noise before the acceptance", {{sim::Fault::NoiseBeforeReply, 1, 0}}, 0xA2, End::Ended},
  };
  const std::uint8_t sector[] = {0x00, 0x02};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    sim::Scenario sc = Booter(53);
    sc.faultReplyFirst = row.replyFirst;
    sc.replyLateMs = 1500;
    sc.faults = row.faults;
    SimBench b(sc);
    ASSERT_TRUE(b.ok);
    b.core->SendFrame(0xA2, sector, 2);
    EXPECT_ANY_THROW({
      b.core->ReadReply(2, 2000, nullptr);
      b.core->ReadReply(4, 1000, nullptr);
    });
    EXPECT_EQ(b.core->AwaitEraseEnd(5000), row.end);
    EXPECT_TRUE(b.core->ResyncLink(4500));
  }
}

// However the baud change fails, the port ends at the rate the bootloader
// answers at, and the next request is heard.
TEST(VaultBootLink, AFailedBaudChangeLeavesPortAndBootloaderAtOneRate) {
  ClockScaleGuard guard;
  platform::SetClockScale(fwtest::ClockSpeedUp(4));
  struct Row {
    const char* what;
    sim::Fault fault;
    std::uint8_t replyFirst;
    int skip;
    int result;
    int rate;
    // 0: the new rate holds until the next change. A bootloader may also
    // fall back by itself when nothing valid comes at the new rate.
    std::uint32_t fallbackMs = 0;
  } rows[] = {
      {"noise before the reply to the baud command", sim::Fault::NoiseBeforeReply, 0xAB, 0, 1, 115200},
      {"the reply to the baud command with a bad checksum", sim::Fault::ReplyBadChecksum, 0xAB, 0, 1, 115200},
      {"the reply to the baud command late past its wait", sim::Fault::ReplyLate, 0xAB, 0, 1, 115200},
      {"the greeting at the new rate unheard", sim::Fault::DropFrame, 0, 1, 1, 115200},
      {"the baud command unheard", sim::Fault::DropFrame, 0, 0, -1, 19200},
      {"noise before the reply, a bootloader that falls back", sim::Fault::NoiseBeforeReply, 0xAB, 0, -1, 19200,
       1000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    sim::Scenario sc = TwoBlocks(50);
    sc.baudFallbackMs = row.fallbackMs;
    sc.faultReplyFirst = row.replyFirst;
    sc.replyLateMs = 1500;
    sc.faults.push_back({row.fault, 1, row.skip});
    SimBench b(sc);
    ASSERT_TRUE(b.ok);
    b.core->BooterVersion.store(50);
    EXPECT_EQ(b.core->SetUpdateBaud(5), row.result);
    EXPECT_EQ(b.core->Port->BaudRate(), row.rate);
    EXPECT_EQ(b.motor.ListenBaud(), row.rate);
    std::uint8_t buffer[64] = {};
    b.core->ReadBlock(0x9000, buffer, 64);
    EXPECT_EQ(Bytes(buffer, buffer + 64), Bytes(64, 0x22));
  }
}
}  // namespace
