// The library's motor link against a scripted motor on a pseudo-terminal:
// the bytes of its register telegram and of its 32-bit Modbus write, the
// replies it takes and the ones it refuses.
#include <gtest/gtest.h>

#include <memory>

#include "library/Comclass.h"
#include "serial/Tutil_library.h"
#include "tests/LoaderPeer.h"

using namespace loadertest;

namespace {

// Read reply: 0x52 three times, 0 / FF, echo / complement, n / complement,
// n data bytes with complements, end sync.
Bytes ReadReply(std::uint8_t echo, const Bytes& data) {
  Bytes fields = {0x00, echo, static_cast<std::uint8_t>(data.size())};
  fields.insert(fields.end(), data.begin(), data.end());
  return Telegram(0x52, fields);
}

struct LinkBench {
  MappedPty line;
  std::unique_ptr<vault::TSerCom> port;
  TMotorLink link;
  ScriptedPeer peer{line.pty};

  LinkBench() {
    port = std::make_unique<vault::TSerCom>(kTestPort, 115200, 64000);
    port->SetBaudRate(115200);
    port->Open();
    link.SetPort(port.get());
  }
};

const Bytes kStatusRequest = {0x50, 0x50, 0x50, 0xFE, 0x01, 0x01, 0xFE, 0xAA, 0xAA};

TEST(MotorLink, ModbusCrcOfTheCheckString) {
  const std::uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(TMotorLink::ModbusCrc(digits, 9), 0x4B37);
  EXPECT_EQ(TMotorLink::ModbusCrc(nullptr, 9), 0);
  EXPECT_EQ(TMotorLink::ModbusCrc(digits, 0), 0xFFFF);
}

TEST(MotorLink, ReadsTheStatusRegisterWithTheRegisterTelegram) {
  LinkBench b;
  ASSERT_TRUE(b.line.ok);
  b.peer.Start({{kStatusRequest, ReadReply(0x01, {0x00, 0x40, 0x00, 0x40})}});
  std::int32_t value = 0;
  ASSERT_TRUE(b.link.ReadRegister(0xFE, 1, &value));
  EXPECT_EQ(static_cast<std::uint32_t>(value), 0x40004000u);
  b.peer.Stop();
  EXPECT_EQ(b.peer.Received(), kStatusRequest);
}

TEST(MotorLink, ExtendedFormFromRegister255) {
  LinkBench b;
  ASSERT_TRUE(b.line.ok);
  // Register 300: marker FF 00, then 45 (300 - 255); the echo carries the marker too.
  const Bytes request = {0x50, 0x50, 0x50, 0x07, 0xF8, 0xFF, 0x00, 0x2D, 0xD2, 0xAA, 0xAA};
  const Bytes reply = Telegram(0x52, {0x00, 0xFF, 0x2D, 0x04, 0x78, 0x56, 0x34, 0x12});
  b.peer.Start({{request, reply}});
  std::int32_t value = 0;
  ASSERT_TRUE(b.link.ReadRegister(0x07, 300, &value));
  EXPECT_EQ(value, 0x12345678);
  b.peer.Stop();
  EXPECT_EQ(b.peer.Received(), request);
}

TEST(MotorLink, Register255SendsTheMarkerAndRegisterZero) {
  LinkBench b;
  ASSERT_TRUE(b.line.ok);
  const Bytes request = {0x50, 0x50, 0x50, 0xFE, 0x01, 0xFF, 0x00, 0x00, 0xFF, 0xAA, 0xAA};
  b.peer.Start({{request, Telegram(0x52, {0x00, 0xFF, 0x00, 0x04, 1, 2, 3, 4})}});
  std::int32_t value = 0;
  EXPECT_TRUE(b.link.ReadRegister(0xFE, 255, &value));
  EXPECT_EQ(value, 0x04030201);
}

TEST(MotorLink, RepliesItRefuses) {
  struct Row {
    const char* what;
    Bytes reply;
  };
  Bytes badComplement = ReadReply(0x01, {1, 2, 3, 4});
  badComplement[10] ^= 0x01;  // complement of the first data byte
  Bytes badEndSync = ReadReply(0x01, {1, 2, 3, 4});
  badEndSync.back() = 0x55;
  Bytes wrongHeader = ReadReply(0x01, {1, 2, 3, 4});
  wrongHeader[0] = 0x50;
  // A length beyond any register: refused before its data is waited for.
  Bytes longReply = Telegram(0x52, {0x00, 0x01, 0x81});
  longReply.erase(longReply.end() - 2, longReply.end());
  for (int i = 0; i < 20; ++i) longReply.push_back(static_cast<std::uint8_t>(i));
  const Row rows[] = {
      {"reply header 0x50", wrongHeader},
      {"another register's echo", ReadReply(0x02, {1, 2, 3, 4})},
      {"data complement wrong", badComplement},
      {"end sync wrong", badEndSync},
      {"length 129", longReply},
      {"nothing at all", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    LinkBench b;
    ASSERT_TRUE(b.line.ok);
    b.peer.Start({{kStatusRequest, row.reply}});
    std::int32_t value = 0x11223344;
    EXPECT_FALSE(b.link.ReadRegister(0xFE, 1, &value));
    EXPECT_EQ(value, 0x11223344) << "a refused reply leaves the value alone";
  }
}

TEST(MotorLink, ShortRegisterValueHasZeroHighBytes) {
  LinkBench b;
  ASSERT_TRUE(b.line.ok);
  // Two data bytes: the reply is 15 bytes, shorter than the 19 the read waits
  // for first, so it must come in full before the time-out: it does.
  b.peer.Start({{kStatusRequest, Concat({ReadReply(0x01, {0x34, 0x82}), Bytes(4, 0x00)})}});
  std::int32_t value = -1;
  ASSERT_TRUE(b.link.ReadRegister(0xFE, 1, &value));
  EXPECT_EQ(value, 0x8234);
}

TEST(MotorLink, StaleInputIsNotTakenForTheReply) {
  LinkBench b;
  ASSERT_TRUE(b.line.ok);
  // A late reply to an earlier request is on the line before this one.
  ASSERT_TRUE(b.line.pty.Write(ReadReply(0x01, {9, 9, 9, 9})));
  platform::Sleep(50);
  b.peer.Start({{kStatusRequest, ReadReply(0x01, {1, 0, 0, 0})}});
  std::int32_t value = 0;
  ASSERT_TRUE(b.link.ReadRegister(0xFE, 1, &value));
  EXPECT_EQ(value, 1);
}

TEST(MotorLink, ClosedPortOrNoPort) {
  LinkBench b;
  ASSERT_TRUE(b.line.ok);
  b.peer.Start({});
  b.port->Close();
  std::int32_t value = 5;
  EXPECT_FALSE(b.link.ReadRegister(0xFE, 1, &value));
  EXPECT_EQ(b.link.WriteRegister32(0xFE, 2, 256), 0);
  b.peer.Stop();
  EXPECT_TRUE(b.peer.Received().empty()) << "nothing goes out on a closed port";
  TMotorLink unattached;
  EXPECT_EQ(unattached.WriteRegister32(0xFE, 2, 256), -1);
  EXPECT_FALSE(unattached.ReadRegister(0xFE, 1, &value));
}

const Bytes kWrite256 = {0xFE, 0x10, 0x00, 0x04, 0x00, 0x02, 0x04, 0x01, 0x00, 0x00, 0x00, 0xC0, 0xB7};

// An 8-byte function-16 echo with its CRC.
Bytes Echo(std::uint8_t slave, std::uint8_t function, std::uint16_t address) {
  Bytes e = {slave, function, static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address), 0x00, 0x02};
  const std::uint16_t crc = TMotorLink::ModbusCrc(e.data(), 6);
  e.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  e.push_back(static_cast<std::uint8_t>(crc >> 8));
  return e;
}

TEST(MotorLink, WriteRegister32BytesAndEcho) {
  LinkBench b;
  ASSERT_TRUE(b.line.ok);
  b.peer.Start({{kWrite256, Echo(0xFE, 0x10, 0x0004)}});
  EXPECT_EQ(b.link.WriteRegister32(0xFE, 2, 256), 1);
  b.peer.Stop();
  EXPECT_EQ(b.peer.Received(), kWrite256);
}

TEST(MotorLink, CommandRegisterAddressBytes) {
  LinkBench b;
  ASSERT_TRUE(b.line.ok);
  b.peer.Start({{{0xFE, 0x10, 0x80, 0x1E}, Echo(0xFE, 0x10, 0x801E)}});
  EXPECT_EQ(b.link.WriteRegister32(0xFE, 0x400F, 0x12345678u), 1);
  b.peer.Stop();
  const Bytes sent = b.peer.Received();
  ASSERT_EQ(sent.size(), 13u);
  // The low 16-bit word first, each word high byte first.
  EXPECT_EQ(Bytes(sent.begin() + 7, sent.begin() + 11), (Bytes{0x56, 0x78, 0x12, 0x34}));
}

TEST(MotorLink, WriteEchoesItRefuses) {
  Bytes badCrc = Echo(0xFE, 0x10, 0x0004);
  badCrc.back() ^= 0x01;
  struct Row {
    const char* what;
    Bytes reply;
  } rows[] = {
      {"CRC wrong", badCrc},
      {"another slave", Echo(0x01, 0x10, 0x0004)},
      {"another register", Echo(0xFE, 0x10, 0x0006)},
      {"another function", Echo(0xFE, 0x03, 0x0004)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    LinkBench b;
    ASSERT_TRUE(b.line.ok);
    b.peer.Start({{kWrite256, row.reply}});
    EXPECT_EQ(b.link.WriteRegister32(0xFE, 2, 256), 0);
    EXPECT_TRUE(b.port->IsOpen());
  }
}

TEST(MotorLink, ExceptionReplyTimesOutAndReopens) {
  LinkBench b;
  ASSERT_TRUE(b.line.ok);
  // A 5-byte Modbus exception frame: the 8-byte read runs out of time.
  Bytes exception = {0xFE, 0x90, 0x04};
  const std::uint16_t crc = TMotorLink::ModbusCrc(exception.data(), 3);
  exception.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  exception.push_back(static_cast<std::uint8_t>(crc >> 8));
  b.peer.Start({{kWrite256, exception}});
  EXPECT_EQ(b.link.WriteRegister32(0xFE, 2, 256), 0);
  EXPECT_TRUE(b.port->IsOpen()) << "reopened after the failed exchange";
  EXPECT_EQ(b.port->RxCount(), 0u);
}

}  // namespace
