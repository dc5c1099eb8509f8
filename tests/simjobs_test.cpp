// What the simulated motor's bootloader does for the update library's
// caller-side jobs: the two-byte sector erase, the custom echo command, and
// the faults of their error paths; spoken to through a raw descriptor on the
// slave side of its pseudo-terminal.
#include <gtest/gtest.h>

#include <memory>

#include "loader/shared/Checksums.h"
#include "platform/Clock.h"
#include "platform/Pty.h"
#include "sim/Simmotor.h"
#include "sim/Simprotocol.h"
#include "tests/TestClock.h"

namespace {

using sim::Bytes;
using sim::Fault;

constexpr std::uint32_t kLongWaitMs = 20000;  // clock ms; reached only when something is wrong

class SimMotorJobs : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetClockScale(fwtest::ClockSpeedUp(10.0)); }
  void TearDown() override {
    line.Close();
    motor.reset();
    platform::SetClockScale(1.0);
  }

  // A type-2 bootloader of version 30, caught, listening at 19200 baud.
  bool StartMotor(std::vector<sim::MemoryBlock> memory = {}) {
    sim::Scenario s;
    s.bootloaderType = 2;
    s.booterVersion = 30;
    s.startInBootloader = true;
    s.memory = std::move(memory);
    motor = std::make_unique<sim::SimMotor>(s);
    return motor->Start() && line.Open(motor->SlavePath(), 19200);
  }

  Bytes Transact(const Bytes& request) {
    const std::size_t heard0 = motor->BytesHeard();
    const std::size_t sent0 = motor->BytesSent();
    EXPECT_TRUE(line.Write(request));
    EXPECT_TRUE(motor->WaitFor(
        [&](const sim::SimMotor& m) { return m.BytesHeard() >= heard0 + request.size() && m.TxIdle(); },
        kLongWaitMs));
    const std::size_t n = motor->BytesSent() - sent0;
    return line.Read(n, kLongWaitMs);
  }

  std::unique_ptr<sim::SimMotor> motor;
  platform::RawLine line;
};

TEST_F(SimMotorJobs, TwoByteEraseClearsOneSixteenKiBSector) {
  ASSERT_TRUE(StartMotor({{0x7FF0, Bytes(16, 0x11)}, {0x8000, Bytes(16, 0x22)}, {0xBFF0, Bytes(16, 0x33)},
                          {0xC000, Bytes(16, 0x44)}}));
  // Accepted at once, then the end of the erase.
  EXPECT_EQ(Transact({0xA2, 0x02, 0x00, 0x02, 0x5A}), (Bytes{0xA2, 0x01, 0x00, 0x5D, 0xA4, 0x01, 0x00, 0x5B}));
  EXPECT_EQ(motor->ReadMemory(0x7FF0, 16), Bytes(16, 0x11));
  EXPECT_EQ(motor->ReadMemory(0x8000, 16), Bytes(16, 0xFF));
  EXPECT_EQ(motor->ReadMemory(0xBFF0, 16), Bytes(16, 0xFF));
  EXPECT_EQ(motor->ReadMemory(0xC000, 16), Bytes(16, 0x44));
  ASSERT_EQ(motor->Erases().size(), 1u);
  EXPECT_TRUE(motor->Erases()[0].sectorForm);
  EXPECT_EQ(motor->Erases()[0].sector, 2);

  // Refused: status 1 and nothing more, nothing erased.
  motor->SetFault(Fault::RefuseErase);
  EXPECT_EQ(Transact({0xA2, 0x02, 0x00, 0x00, 0x5C}), (Bytes{0xA2, 0x01, 0x01, 0x5C}));
  EXPECT_EQ(motor->ReadMemory(0x7FF0, 16), Bytes(16, 0x11));
  // Failing at its end.
  motor->ClearFaults();
  motor->SetFault(Fault::EraseFails);
  EXPECT_EQ(Transact({0xA2, 0x02, 0x00, 0x00, 0x5C}), (Bytes{0xA2, 0x01, 0x00, 0x5D, 0xA4, 0x01, 0x01, 0x5A}));
}

TEST_F(SimMotorJobs, CustomEchoCommandRepeatsItsData) {
  ASSERT_TRUE(StartMotor());
  EXPECT_EQ(Transact({0xAD, 0x02, 0x05, 0x06, 0x46}), (Bytes{0xAD, 0x02, 0x05, 0x06, 0x46}));
  EXPECT_EQ(Transact({0xAD, 0x00, 0x53}), (Bytes{0xAD, 0x00, 0x53}));
  motor->SetFault(Fault::CustomSilent);
  EXPECT_TRUE(Transact({0xAD, 0x01, 0x07, 0x4B}).empty());
  ASSERT_FALSE(motor->Frames().empty());
  EXPECT_EQ(motor->Frames().back().data, (Bytes{0x07}));
}

TEST_F(SimMotorJobs, CorruptStoreReportsSuccessAndStoresOneByteChanged) {
  ASSERT_TRUE(StartMotor());
  motor->SetFault(Fault::CorruptStore, 1);
  Bytes payload(16);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i + 1);
  const std::uint32_t check = FlashCheckWord(30, payload.data(), 16);
  Bytes block = payload;
  for (int i = 0; i < 4; ++i) block.push_back(static_cast<std::uint8_t>(check >> (8 * i)));
  // Header: address 0x004000, 16 bytes.
  EXPECT_EQ(Transact({0xA1, 0x05, 0x00, 0x40, 0x00, 0x00, 0x10, 0x0A}), (Bytes{0xA1, 0x00, 0x5F}));
  EXPECT_EQ(Transact(block), (Bytes{0xA4, 0x01, 0x00, 0x5B, 0xA4, 0x01, 0x00, 0x5B}));
  Bytes expected = payload;
  expected[8] ^= 0x10;
  EXPECT_EQ(motor->ReadMemory(0x4000, 16), expected);
  // Once only: the next write lands as sent.
  EXPECT_EQ(Transact({0xA1, 0x05, 0x00, 0x40, 0x00, 0x00, 0x10, 0x0A}), (Bytes{0xA1, 0x00, 0x5F}));
  EXPECT_EQ(Transact(block), (Bytes{0xA4, 0x01, 0x00, 0x5B, 0xA4, 0x01, 0x00, 0x5B}));
  EXPECT_EQ(motor->ReadMemory(0x4000, 16), payload);
}

TEST_F(SimMotorJobs, PayloadBytesLostOnTheLineLeaveTheBootloaderWaitingForThem) {
  ASSERT_TRUE(StartMotor());
  motor->SetFault(Fault::PayloadBytesLost, 1);
  Bytes payload(32);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(0x40 + i);
  const std::uint32_t check = FlashCheckWord(30, payload.data(), 32);
  Bytes block = payload;
  for (int i = 0; i < 4; ++i) block.push_back(static_cast<std::uint8_t>(check >> (8 * i)));
  // Header: address 0x004000, 32 bytes.
  EXPECT_EQ(Transact({0xA1, 0x05, 0x00, 0x40, 0x00, 0x00, 0x20, 0xFA}), (Bytes{0xA1, 0x00, 0x5F}));
  // The whole block and its check word: 16 bytes short, no status.
  EXPECT_TRUE(Transact(block).empty());
  // A greeting is taken as payload too.
  EXPECT_TRUE(Transact({0xA0, 0x00, 0x60}).empty());
  // Thirteen bytes more complete it; the check word no longer fits.
  EXPECT_EQ(Transact(Bytes(13, 0xFF)), (Bytes{0xA4, 0x01, 0x01, 0x5A, 0xA4, 0x01, 0x00, 0x5B}));
  EXPECT_EQ(motor->ReadMemory(0x4000, 32), Bytes(32, 0xFF));
  ASSERT_EQ(motor->Writes().size(), 1u);
  EXPECT_FALSE(motor->Writes()[0].stored);
  EXPECT_EQ(motor->FaultStrikes(Fault::PayloadBytesLost), 1);
  // Once only: the next block lands whole.
  EXPECT_EQ(Transact({0xA1, 0x05, 0x00, 0x40, 0x00, 0x00, 0x20, 0xFA}), (Bytes{0xA1, 0x00, 0x5F}));
  EXPECT_EQ(Transact(block), (Bytes{0xA4, 0x01, 0x00, 0x5B, 0xA4, 0x01, 0x00, 0x5B}));
  EXPECT_EQ(motor->ReadMemory(0x4000, 32), payload);
}

// A payload that reaches the bootloader changed, one byte of it changed or a
// noise byte before it: the check word no longer fits, the transfer is
// answered with status 1 and nothing is stored. Behind a noise byte the
// payload's last byte is left over; the next frame is still heard.
TEST_F(SimMotorJobs, APayloadChangedOnTheLineIsRefusedWithStatusOne) {
  for (Fault fault : {Fault::PayloadByteChanged, Fault::NoiseBeforePayload}) {
    SCOPED_TRACE(sim::FaultName(fault));
    ASSERT_TRUE(StartMotor());
    motor->SetFault(fault, 1);
    Bytes payload(32);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(0x40 + i);
    const std::uint32_t check = FlashCheckWord(30, payload.data(), 32);
    Bytes block = payload;
    for (int i = 0; i < 4; ++i) block.push_back(static_cast<std::uint8_t>(check >> (8 * i)));
    const Bytes header{0xA1, 0x05, 0x00, 0x40, 0x00, 0x00, 0x20, 0xFA};
    EXPECT_EQ(Transact(header), (Bytes{0xA1, 0x00, 0x5F}));
    EXPECT_EQ(Transact(block), (Bytes{0xA4, 0x01, 0x01, 0x5A, 0xA4, 0x01, 0x00, 0x5B}));
    EXPECT_EQ(motor->ReadMemory(0x4000, 32), Bytes(32, 0xFF));
    ASSERT_EQ(motor->Writes().size(), 1u);
    EXPECT_FALSE(motor->Writes()[0].stored);
    EXPECT_EQ(motor->FaultStrikes(fault), 1);
    EXPECT_EQ(Transact({0xA0, 0x00, 0x60}), (Bytes{0xA0, 0x00, 0x60}));
    // Once only: the next block lands whole.
    EXPECT_EQ(Transact(header), (Bytes{0xA1, 0x00, 0x5F}));
    EXPECT_EQ(Transact(block), (Bytes{0xA4, 0x01, 0x00, 0x5B, 0xA4, 0x01, 0x00, 0x5B}));
    EXPECT_EQ(motor->ReadMemory(0x4000, 32), payload);
    line.Close();
  }
}

// A reply lost on the line: the erase whose acceptance is lost is carried
// out and its end comes on time.
TEST_F(SimMotorJobs, AReplyLostOnTheLineIsCarriedOutAllTheSame) {
  ASSERT_TRUE(StartMotor({{0x8000, Bytes(16, 0x22)}}));
  motor->Configure([](sim::Scenario& s) { s.faultReplyFirst = 0xA2; });
  motor->SetFault(Fault::ReplyLost, 1);
  EXPECT_EQ(Transact({0xA2, 0x02, 0x00, 0x02, 0x5A}), (Bytes{0xA4, 0x01, 0x00, 0x5B}));
  EXPECT_EQ(motor->ReadMemory(0x8000, 16), Bytes(16, 0xFF));
  EXPECT_EQ(motor->Erases().size(), 1u);
  // Once only.
  EXPECT_EQ(Transact({0xA2, 0x02, 0x00, 0x02, 0x5A}), (Bytes{0xA2, 0x01, 0x00, 0x5D, 0xA4, 0x01, 0x00, 0x5B}));
}

// Block reads answered from the past: with the reply of the read before, or
// with what the range held before the last erase; both with valid check words.
TEST_F(SimMotorJobs, ABlockReadAnsweredFromThePastCarriesAValidCheckWord) {
  const Bytes first(16, 0x11), second(16, 0x22);
  ASSERT_TRUE(StartMotor({{0x8000, first}, {0x8010, second}}));
  const auto reply = [](const Bytes& data) {
    Bytes r{0xA3, 0x00, 0x5D};
    r.insert(r.end(), data.begin(), data.end());
    const std::uint32_t check = FlashCheckWord(30, data.data(), static_cast<std::uint32_t>(data.size()));
    for (int i = 0; i < 4; ++i) r.push_back(static_cast<std::uint8_t>(check >> (8 * i)));
    return r;
  };
  const Bytes readFirst = sim::FrameBytes(0xA3, {0x00, 0x80, 0x00, 0x00, 0x10});
  const Bytes readSecond = sim::FrameBytes(0xA3, {0x00, 0x80, 0x10, 0x00, 0x10});
  EXPECT_EQ(Transact(readFirst), reply(first));
  motor->SetFault(Fault::BlockReplyRepeated, 1);
  EXPECT_EQ(Transact(readSecond), reply(first));
  EXPECT_EQ(Transact(readSecond), reply(second));

  EXPECT_EQ(Transact({0xA2, 0x02, 0x00, 0x02, 0x5A}), (Bytes{0xA2, 0x01, 0x00, 0x5D, 0xA4, 0x01, 0x00, 0x5B}));
  motor->SetFault(Fault::StaleReadBack, 1);
  EXPECT_EQ(Transact(readSecond), reply(second));
  EXPECT_EQ(Transact(readSecond), reply(Bytes(16, 0xFF)));
}

// A motor that dies at the frame the reply selector names hears and says
// nothing more.
TEST_F(SimMotorJobs, AMotorThatDiesAtAFrameSaysNothingMore) {
  ASSERT_TRUE(StartMotor());
  motor->Configure([](sim::Scenario& s) { s.faultReplyFirst = 0xA3; });
  motor->SetFault(Fault::DiesAtFrame, 1);
  EXPECT_EQ(Transact({0xA0, 0x00, 0x60}), (Bytes{0xA0, 0x00, 0x60}));
  EXPECT_TRUE(Transact(sim::FrameBytes(0xA3, {0x00, 0x80, 0x00, 0x00, 0x10})).empty());
  EXPECT_TRUE(Transact({0xA0, 0x00, 0x60}).empty());
  EXPECT_EQ(motor->FaultStrikes(Fault::DiesAtFrame), 1);
  EXPECT_EQ(motor->Mode(), sim::MotorMode::Resetting);
}

TEST_F(SimMotorJobs, AnEraseEndOutOfTurnComesAfterWhatIsAnsweredMeanwhile) {
  ASSERT_TRUE(StartMotor());
  motor->Configure([](sim::Scenario& s) { s.replyLateMs = 3000; });
  motor->SetFault(Fault::EraseEndOutOfTurn, 1);
  // Accepted at once; its end is held back.
  EXPECT_EQ(Transact({0xA2, 0x02, 0x00, 0x02, 0x5A}), (Bytes{0xA2, 0x01, 0x00, 0x5D}));
  // A greeting meanwhile is answered on time, before the end.
  EXPECT_EQ(Transact({0xA0, 0x00, 0x60}), (Bytes{0xA0, 0x00, 0x60}));
  EXPECT_EQ(line.Read(4, kLongWaitMs), (Bytes{0xA4, 0x01, 0x00, 0x5B}));
  // Once only: the next erase ends in turn.
  EXPECT_EQ(Transact({0xA2, 0x02, 0x00, 0x02, 0x5A}), (Bytes{0xA2, 0x01, 0x00, 0x5D, 0xA4, 0x01, 0x00, 0x5B}));
  EXPECT_EQ(motor->Erases().size(), 2u);

  // Held back past the start of a slower erase, it comes before that erase's end (which fails, to tell the two apart).
  motor->Configure([](sim::Scenario& s) { s.replyLateMs = 2000; });
  motor->SetFault(Fault::EraseEndOutOfTurn, 1);
  EXPECT_EQ(Transact({0xA2, 0x02, 0x00, 0x02, 0x5A}), (Bytes{0xA2, 0x01, 0x00, 0x5D}));
  motor->Configure([](sim::Scenario& s) { s.eraseMs = 6000; });
  motor->SetFault(Fault::EraseFails, 1);
  EXPECT_EQ(Transact({0xA2, 0x02, 0x00, 0x02, 0x5A}),
            (Bytes{0xA2, 0x01, 0x00, 0x5D, 0xA4, 0x01, 0x00, 0x5B, 0xA4, 0x01, 0x01, 0x5A}));
}

}  // namespace
