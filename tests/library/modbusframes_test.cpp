// Modbus RTU frames of the manager: CRC-16/MODBUS, the request layouts of
// function codes 3, 16 and 100 to 106, and what each exchange makes of the
// replies a device may give. The device is a pseudo-terminal that answers
// once the whole request is in.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "loader/shared/Checksums.h"
#include "modbus/Calc_crc.h"
#include "modbus/Modbusprotocolmanager.h"
#include "platform/PortNames.h"
#include "tests/library/ModbusBench.h"
#include "platform/Pty.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using ModbusNB::TModbusProtocolManager;
constexpr int kPort = 46;

const Bytes kCheck = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

// Bytes with the CRC-16/MODBUS appended, low byte first.
Bytes WithCrc(Bytes b) {
  const std::uint16_t crc = ModbusFrameCrc(b.data(), b.size());
  b.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  b.push_back(static_cast<std::uint8_t>(crc >> 8));
  return b;
}

Bytes BadCrc(Bytes b) {
  b = WithCrc(b);
  b.back() ^= 0x01;
  return b;
}

TEST(ModbusCrc, PublishedCheckValueAndTheTwoFormsAgree) {
  EXPECT_EQ(ModbusFrameCrc(kCheck.data(), kCheck.size()), 0x4B37);
  EXPECT_EQ(Crc16Modbus(kCheck.data(), kCheck.size()), 0x4B37);
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t b : kCheck) crc = Crc16ModbusStep(b, crc);
  EXPECT_EQ(crc, 0x4B37);
  // Every single byte from every start value: table step against bit by bit.
  for (unsigned b = 0; b < 256; ++b) {
    const std::uint8_t one = static_cast<std::uint8_t>(b);
    EXPECT_EQ(Crc16ModbusStep(one, 0xFFFF), ModbusFrameCrc(&one, 1)) << b;
  }
  EXPECT_EQ(ModbusFrameCrc(nullptr, 5), 0xFFFF);
  // The frame of the register write example closes with 6E 9E.
  const Bytes write = {0xFE, 0x10, 0x04, 0x00, 0x00, 0x02, 0x04, 0x56, 0x78, 0x12, 0x34};
  EXPECT_EQ(WithCrc(write), (Bytes{0xFE, 0x10, 0x04, 0x00, 0x00, 0x02, 0x04, 0x56, 0x78, 0x12, 0x34, 0x6E, 0x9E}));
}

TEST(ModbusCrc, CcittTableAndTheTableFormOfTheRecordCrc) {
  std::uint16_t table[256];
  BuildCrc16CcittTable(table);
  EXPECT_EQ(table[0], 0x0000);
  EXPECT_EQ(table[1], 0x1021);
  EXPECT_EQ(table[255], 0x1EF0);
  EXPECT_EQ(Crc16Xmodem(table, kCheck.data(), kCheck.size()), 0x31C3);
}

// The device: once the request's bytes are in, it answers (nothing for an
// empty reply). It keeps what it heard.
class Device {
 public:
  Device(platform::PseudoTerminal& pty, std::size_t requestLength, Bytes reply)
      : pty_(pty), thread_([this, requestLength, reply = std::move(reply)] {
          heard_ = pty_.Read(requestLength, 3000);
          if (!reply.empty() && heard_.size() == requestLength) pty_.Write(reply);
        }) {}
  ~Device() {
    if (thread_.joinable()) thread_.join();
  }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  // Everything the host sent: the request and whatever followed it.
  Bytes Heard() {
    if (thread_.joinable()) thread_.join();
    Bytes all = heard_;
    const Bytes more = pty_.ReadUntilQuiet(30);
    all.insert(all.end(), more.begin(), more.end());
    return all;
  }

 private:
  platform::PseudoTerminal& pty_;
  Bytes heard_;
  std::thread thread_;
};

// One exchange: the manager's call, the reply the device gives, and what the
// manager must have sent and made of it.
struct Exchange {
  const char* name;
  int slave;
  std::function<std::string(TModbusProtocolManager&)> call;
  Bytes reply;
  Bytes request;
  std::string outcome;
  Bytes late = {};  // an earlier answer to the same call ran on by these bytes
};
void PrintTo(const Exchange& r, std::ostream* os) { *os << r.name; }

std::string Hex(std::uint64_t v) {
  char b[32];
  std::snprintf(b, sizeof b, "0x%llX", static_cast<unsigned long long>(v));
  return b;
}

// Runs the call and turns any serial error into its text.
std::string Outcome(TModbusProtocolManager& m, const std::function<std::string(TModbusProtocolManager&)>& call) {
  try {
    return call(m);
  } catch (const TSerErr& e) {
    return "TSerErr " + std::to_string(e.code) + " " + e.Message();
  }
}

auto Read(int reg, int size) {
  return [=](TModbusProtocolManager& m) { return "value=" + Hex(m.ReadRegister(reg, size)); };
}
auto Write(int reg, int size, std::uint64_t value) {
  return [=](TModbusProtocolManager& m) { return std::string(m.WriteRegister(reg, size, value) ? "true" : "false"); };
}
// " refused" when the device answered with an exception reply.
std::string Refused(const TModbusProtocolManager& m) {
  return m.LastException() ? " refused " + std::to_string(m.LastException()->code) : std::string();
}
auto Initiate(int fileType, std::uint32_t size) {
  return [=](TModbusProtocolManager& m) {
    const int status = m.InitiateFileTransfer(fileType, size);
    return "status=" + Hex(static_cast<std::uint64_t>(status)) + Refused(m);
  };
}
std::string Missed(const TModbusProtocolManager& m) {
  std::string s;
  for (const auto& [chunk, wire] : m.MissedChunks) {
    if (!s.empty()) s += ',';
    s += std::to_string(chunk);
    s += '>';
    s += std::to_string(wire);
  }
  return s;
}
auto Status() {
  return [](TModbusProtocolManager& m) {
    const int status = m.GetFileStatus();
    return "status=" + Hex(static_cast<std::uint64_t>(status)) + " missed=" + Missed(m) + Refused(m);
  };
}

const std::string kReceiveError = "TSerErr 3 Error receiving data";

class ModbusExchange : public ::testing::TestWithParam<Exchange> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty.Create(115200));
    ASSERT_TRUE(platform::MapPortToDevice(kPort, pty.SlavePath()));
    port.SetBaudRate(115200);
    port.Open();
    manager.SetPort(&port);
    manager.SetMotorType(modbusif::MOTOR_TYPE_STD);
  }
  void TearDown() override { platform::UnmapPort(kPort); }

  platform::PseudoTerminal pty;
  vault::TSerCom port{kPort, 19200, 64000};
  TModbusProtocolManager manager;
};

TEST_P(ModbusExchange, RequestAndOutcome) {
  const Exchange& e = GetParam();
  manager.SlaveAddress.store(e.slave);
  if (!e.late.empty()) {
    // The same exchange before, whose answer ran on: its last bytes wait
    // when the next request goes out.
    Bytes longer = e.reply;
    longer.insert(longer.end(), e.late.begin(), e.late.end());
    Device earlier(pty, e.request.size(), longer);
    EXPECT_EQ(Outcome(manager, e.call), e.outcome);
    EXPECT_EQ(earlier.Heard(), e.request);
  }
  Device device(pty, e.request.size(), e.reply);
  EXPECT_EQ(Outcome(manager, e.call), e.outcome);
  EXPECT_EQ(device.Heard(), e.request);
}

const Bytes kRead200 = {0xFE, 0x03, 0x04, 0x00, 0x00, 0x02, 0xD1, 0x34};
const Bytes kWrite200 = {0xFE, 0x10, 0x04, 0x00, 0x00, 0x02, 0x04, 0x56, 0x78, 0x12, 0x34, 0x6E, 0x9E};
const Bytes kEcho200 = WithCrc({0xFE, 0x10, 0x04, 0x00, 0x00, 0x02});
const Bytes kInitiate3000 = WithCrc({0xFE, 100, 0x00, 0x07, 0x01, 0x00, 0x03, 0x00, 0x00, 0x0B, 0xB8});
const Bytes kStatusRequest = WithCrc({0xFE, 104, 0x00, 0x00});

INSTANTIATE_TEST_SUITE_P(
    Frames, ModbusExchange,
    ::testing::Values(
        // Function 3: register 0x200 of slave 254, the byte order, and the replies it refuses.
        Exchange{"ReadFourBytes", 254, Read(0x200, 4), WithCrc({0xFE, 0x03, 0x04, 0x56, 0x78, 0x12, 0x34}), kRead200, "value=0x12345678"},
        Exchange{"ReadEightBytes", 254, Read(0x200, 8), WithCrc({0xFE, 0x03, 0x08, 1, 2, 3, 4, 5, 6, 7, 8}),
                 WithCrc({0xFE, 0x03, 0x04, 0x00, 0x00, 0x04}), "value=0x708050603040102"},
        Exchange{"ReadTwoBytes", 254, Read(0x10, 2), WithCrc({0xFE, 0x03, 0x02, 0xAB, 0xCD}),
                 WithCrc({0xFE, 0x03, 0x00, 0x20, 0x00, 0x01}), "value=0xABCD"},
        Exchange{"ReadAnySlaveWith255", 255, Read(0x200, 4), WithCrc({0x05, 0x03, 0x04, 0, 1, 0, 2}),
                 WithCrc({0xFF, 0x03, 0x04, 0x00, 0x00, 0x02}), "value=0x20001"},
        Exchange{"ReadWrongSlave", 254, Read(0x200, 4), WithCrc({0x01, 0x03, 0x04, 0, 1, 0, 2}), kRead200, kReceiveError},
        Exchange{"ReadWrongFunction", 254, Read(0x200, 4), WithCrc({0xFE, 0x04, 0x04, 0, 1, 0, 2}), kRead200, kReceiveError},
        Exchange{"ReadBadCrc", 254, Read(0x200, 4), BadCrc({0xFE, 0x03, 0x04, 0, 1, 0, 2}), kRead200, kReceiveError},
        Exchange{"ReadExceptionReply", 254, Read(0x200, 4), WithCrc({0xFE, 0x83, 0x02}), kRead200, kReceiveError},
        Exchange{"ReadShortReply", 254, Read(0x200, 4), Bytes{0xFE, 0x03, 0x04, 0x56}, kRead200, kReceiveError},
        Exchange{"ReadInvalidSlave0", 0, Read(0x200, 4), {}, {}, kReceiveError},
        // Bytes that came before the request are not its answer.
        Exchange{"ReadAfterALateByte", 254, Read(0x200, 4), WithCrc({0xFE, 0x03, 0x04, 0x56, 0x78, 0x12, 0x34}), kRead200,
                 "value=0x12345678", Bytes{0x00}},
        Exchange{"WriteAfterALateByte", 254, Write(0x200, 4, 0x12345678), kEcho200, kWrite200, "true", Bytes{0x00}},
        Exchange{"ReadInvalidSize3", 254, Read(0x200, 3), {}, {}, kReceiveError},
        // Function 16.
        Exchange{"WriteFourBytes", 254, Write(0x200, 4, 0x12345678), kEcho200, kWrite200, "true"},
        Exchange{"WriteTwoBytes", 254, Write(0x10, 2, 0xBEEF), WithCrc({0xFE, 0x10, 0x00, 0x20, 0x00, 0x01}),
                 WithCrc({0xFE, 0x10, 0x00, 0x20, 0x00, 0x01, 0x02, 0xBE, 0xEF}), "true"},
        Exchange{"WriteCommandRegister", 254, Write(0x400F, 4, 0x100), WithCrc({0xFE, 0x10, 0x80, 0x1E, 0x00, 0x02}),
                 WithCrc({0xFE, 0x10, 0x80, 0x1E, 0x00, 0x02, 0x04, 0x01, 0x00, 0x00, 0x00}), "true"},
        Exchange{"WriteEchoOfAnotherRegisterCounts", 254, Write(0x200, 4, 0x12345678),
                 WithCrc({0xFE, 0x10, 0x09, 0x99, 0x00, 0x02}), kWrite200, "true"},
        Exchange{"WriteExceptionEcho", 254, Write(0x200, 4, 0x12345678), WithCrc({0xFE, 0x90, 0x04, 0x00, 0x00, 0x02}), kWrite200, "false"},
        Exchange{"WriteWrongSlave", 254, Write(0x200, 4, 0x12345678), WithCrc({0xFD, 0x10, 0x04, 0x00, 0x00, 0x02}), kWrite200, "false"},
        Exchange{"WriteBadCrc", 254, Write(0x200, 4, 0x12345678), BadCrc({0xFE, 0x10, 0x04, 0x00, 0x00, 0x02}), kWrite200, "false"},
        // An exception reply is five bytes: refused at once, not waited for as an echo of eight.
        Exchange{"WriteShortEchoOfAnException", 254, Write(0x200, 4, 0x12345678), WithCrc({0xFE, 0x90, 0x04}), kWrite200, "false"},
        Exchange{"WriteDamagedExceptionIsWaitedFor", 254, Write(0x200, 4, 0x12345678), BadCrc({0xFE, 0x90, 0x04}), kWrite200,
                 kReceiveError},
        Exchange{"WriteInvalidSlave256", 256, Write(0x200, 4, 1), {}, {}, "false"},
        Exchange{"WriteInvalidSize3", 254, Write(0x200, 3, 1), {}, {}, "false"},
        // Function 100 and its answer 101 (15 bytes, status in byte 4, CRC not checked).
        Exchange{"InitiateAccepted", 254, Initiate(1, 3000), WithCrc({0xFE, 101, 0, 9, 0, 1, 0, 3, 0, 0, 0x0B, 0xB8, 0}), kInitiate3000, "status=0x0"},
        Exchange{"InitiateRefused", 254, Initiate(1, 3000), WithCrc({0xFE, 101, 0, 9, 5, 1, 0, 3, 0, 0, 0x0B, 0xB8, 0}), kInitiate3000, "status=0x5"},
        Exchange{"InitiateBadCrcStillAccepted", 254, Initiate(1, 3000), BadCrc({0xFE, 101, 0, 9, 0, 1, 0, 3, 0, 0, 0x0B, 0xB8, 0}), kInitiate3000, "status=0x0"},
        Exchange{"InitiateWrongFunction", 254, Initiate(1, 3000), WithCrc({0xFE, 100, 0, 9, 0, 1, 0, 3, 0, 0, 0x0B, 0xB8, 0}), kInitiate3000, "status=0x30"},
        Exchange{"InitiateWrongSlave", 254, Initiate(1, 3000), WithCrc({0x05, 101, 0, 9, 0, 1, 0, 3, 0, 0, 0x0B, 0xB8, 0}), kInitiate3000, "status=0x30"},
        Exchange{"InitiateExceptionReply", 254, Initiate(1, 3000), WithCrc({0xFE, 0xE4, 0x04}), kInitiate3000,
                 "status=0x30 refused 4"},
        Exchange{"InitiateExceptionFromAnotherSlaveIsNoRefusal", 254, Initiate(1, 3000), WithCrc({0x05, 0xE4, 0x04}),
                 kInitiate3000, kReceiveError},
        // The largest chunk count a 16-bit field holds; one more is not sent at all.
        Exchange{"InitiateLargestChunkCount", 254, Initiate(1, 0xFFFFu * 1024u), WithCrc({0xFE, 101, 0, 9, 0, 1, 0xFF, 0xFF, 0x03, 0xFF, 0xFC, 0x00, 0}),
                 WithCrc({0xFE, 100, 0x00, 0x07, 0x01, 0xFF, 0xFF, 0x03, 0xFF, 0xFC, 0x00}), "status=0x0"},
        Exchange{"InitiateChunkCountBeyondSixteenBitsSendsNothing", 254, Initiate(1, 0xFFFFu * 1024u + 1u), {}, {},
                 kReceiveError},
        Exchange{"InitiateOneByteIsOneChunk", 254, Initiate(0x1C, 1), WithCrc({0xFE, 101, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
                 WithCrc({0xFE, 100, 0x00, 0x07, 0x1C, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01}), "status=0x0"},
        Exchange{"Initiate1025BytesAreTwoChunks", 254, Initiate(0x1C, 1025), WithCrc({0xFE, 101, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
                 WithCrc({0xFE, 100, 0x00, 0x07, 0x1C, 0x00, 0x02, 0x00, 0x00, 0x04, 0x01}), "status=0x0"},
        Exchange{"InitiateAfterALateByte", 254, Initiate(1, 3000), WithCrc({0xFE, 101, 0, 9, 0, 1, 0, 3, 0, 0, 0x0B, 0xB8, 0}),
                 kInitiate3000, "status=0x0", Bytes{0x00}},
        Exchange{"InitiateSizeZeroSendsNothing", 254, Initiate(1, 0), {}, {}, kReceiveError},
        // Function 104 and its answer 105 (4 bytes, then N + 2).
        Exchange{"StatusMissedEntries", 254, Status(), WithCrc({0xFE, 105, 0, 7, 0, 2, 0, 0x01, 0x02, 0x00, 0x07}), kStatusRequest,
                 "status=0x0 missed=7>7,258>258"},
        Exchange{"StatusErrorStillListsItsEntries", 254, Status(), WithCrc({0xFE, 105, 0, 5, 3, 1, 0, 0x00, 0x04}), kStatusRequest,
                 "status=0x3 missed=4>4"},
        // A bad CRC: the entries count all the same (the download asks again).
        Exchange{"StatusBadCrc", 254, Status(), BadCrc({0xFE, 105, 0, 5, 0, 1, 0, 0x00, 0x04}), kStatusRequest,
                 "status=0x20 missed=4>4"},
        Exchange{"StatusErrorWithBadCrcStillListsItsEntries", 254, Status(), BadCrc({0xFE, 105, 0, 5, 3, 1, 0, 0x00, 0x04}),
                 kStatusRequest, "status=0x3 missed=4>4"},
        Exchange{"StatusExceptionReply", 254, Status(), WithCrc({0xFE, 0xE8, 0x06}), kStatusRequest, "status=0x30 missed= refused 6"},
        // The high bit, but no sound exception reply: a damaged reply, whose rest is not waited for.
        Exchange{"StatusDamagedExceptionReply", 254, Status(), BadCrc({0xFE, 0xE8, 0x06}), kStatusRequest, "status=0x30 missed="},
        // An entry count beyond the reply's length: only the entries it holds.
        Exchange{"StatusEntryCountBoundedByLength", 254, Status(), WithCrc({0xFE, 105, 0, 5, 0, 40, 0, 0x00, 0x09}), kStatusRequest,
                 "status=0x0 missed=9>9"},
        Exchange{"StatusFromAnySlaveWith255", 255, Status(), WithCrc({0x05, 105, 0, 3, 0, 0, 0}),
                 WithCrc({0xFF, 104, 0x00, 0x00}), "status=0x0 missed="},
        Exchange{"StatusWrongSlave", 254, Status(), WithCrc({0x05, 105, 0, 3, 0, 0, 0}), kStatusRequest, "status=0x30 missed="},
        Exchange{"StatusWrongFunction", 254, Status(), WithCrc({0xFE, 106, 0, 3, 0, 0, 0}), kStatusRequest, "status=0x30 missed="},
        Exchange{"StatusShortReply", 254, Status(), Bytes{0xFE, 105, 0, 9, 0}, kStatusRequest, kReceiveError},
        Exchange{"StatusAfterALateByte", 254, Status(), WithCrc({0xFE, 105, 0, 5, 0, 1, 0, 0x00, 0x04}), kStatusRequest,
                 "status=0x0 missed=4>4", Bytes{0x00}}),
    [](const ::testing::TestParamInfo<Exchange>& p) { return std::string(p.param.name); });

class ModbusTransferFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty.Create(115200));
    ASSERT_TRUE(platform::MapPortToDevice(kPort, pty.SlavePath()));
    port.SetBaudRate(115200);
    port.Open();
    manager.SetPort(&port);
  }
  void TearDown() override { platform::UnmapPort(kPort); }

  // Chunks of one file as the chunk store holds them.
  void Store(int fileType, const std::vector<std::size_t>& lengths) {
    for (std::size_t i = 0; i < lengths.size(); ++i) {
      Bytes data(lengths[i], static_cast<std::uint8_t>(0x10 + i));
      manager.StoreChunk(fileType, TYPE_RM4, data.data(), static_cast<int>(data.size()));
    }
  }

  platform::PseudoTerminal pty;
  vault::TSerCom port{kPort, 19200, 64000};
  TModbusProtocolManager manager;
};

TEST_F(ModbusTransferFrames, DataFramesOfAThreeThousandByteFileAndTheirProgress) {
  modbustest::ClockScale scale{10};
  Store(1, {1024, 1024, 952});
  std::uint32_t sent = 0;
  EXPECT_TRUE(manager.TransferData(1, 3000, sent, false));
  EXPECT_EQ(sent, 3000u);
  const Bytes wire = pty.ReadUntilQuiet(50);
  ASSERT_EQ(wire.size(), 1032u + 1032u + 960u);
  // Frame k: FE 66, payload length n + 2, wire number k, data, CRC.
  std::size_t at = 0;
  const std::size_t lengths[] = {1024, 1024, 952};
  for (int k = 0; k < 3; ++k) {
    const std::size_t n = lengths[k];
    const Bytes frame(wire.begin() + static_cast<std::ptrdiff_t>(at), wire.begin() + static_cast<std::ptrdiff_t>(at + n + 8));
    EXPECT_EQ(frame[0], 0xFE);
    EXPECT_EQ(frame[1], 102);
    EXPECT_EQ(frame[2] << 8 | frame[3], static_cast<int>(n + 2));
    EXPECT_EQ(frame[4] << 8 | frame[5], k);
    EXPECT_EQ(frame[6], 0x10 + k);
    EXPECT_EQ(WithCrc(Bytes(frame.begin(), frame.end() - 2)), frame);
    at += n + 8;
  }
  EXPECT_EQ(manager.LastProgress.load(), 100);
}

TEST_F(ModbusTransferFrames, MissedOnlySendsTheListedChunksUnderTheirWireNumbers) {
  modbustest::ClockScale scale{10};
  Store(1, std::vector<std::size_t>(12, 10));
  manager.MissedChunks = {{3, 3}, {9, 9}};
  std::uint32_t sent = 0;
  EXPECT_TRUE(manager.TransferData(1, 120, sent, true));
  // Nothing of another file type goes out, and a file type without chunks sends nothing.
  EXPECT_FALSE(manager.TransferData(16, 120, sent, false));
  const Bytes wire = pty.ReadUntilQuiet(50);
  ASSERT_EQ(wire.size(), 2u * 18u);
  EXPECT_EQ(wire[4] << 8 | wire[5], 3);
  EXPECT_EQ(wire[18 + 4] << 8 | wire[18 + 5], 9);
  EXPECT_EQ(sent, 20u);
}

TEST_F(ModbusTransferFrames, StartFlashingRequestCarriesThePackagesValues) {
  modbustest::ClockScale scale{10};
  // Two erase blocks, EPP and information bytes, a first motor block.
  Bytes package;
  auto add = [&](std::uint16_t type, std::uint16_t w1, std::uint16_t w2, const Bytes& payload) {
    Bytes r = {0xAA, 0x55, static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(type >> 8),
               static_cast<std::uint8_t>(payload.size()), static_cast<std::uint8_t>(payload.size() >> 8), 0, 0,
               static_cast<std::uint8_t>(w1), static_cast<std::uint8_t>(w1 >> 8), static_cast<std::uint8_t>(w2),
               static_cast<std::uint8_t>(w2 >> 8)};
    r.insert(r.end(), payload.begin(), payload.end());
    const std::uint16_t crc = Crc16Xmodem(r.data(), static_cast<std::uint32_t>(r.size()));
    r.push_back(static_cast<std::uint8_t>(crc >> 8));
    r.push_back(static_cast<std::uint8_t>(crc));
    package.insert(package.end(), r.begin(), r.end());
  };
  add(TYPE_INFO, 3, 1, Bytes(20, 1));
  add(TYPE_ERASE, 0, 0, Bytes{7});
  add(TYPE_ERASE, 0, 0, Bytes{9});
  add(TYPE_EPPDATA, 0, 0, Bytes(33, 2));
  add(TYPE_RM4, 0x5678, 0x1234, Bytes(300, 3));
  ASSERT_TRUE(manager.ParsePackage(package.data(), package.size()));
  const Bytes expected = WithCrc({0xFE, 106, 0x00, 31,             // L = 29 + 2 erase entries
                                  0x00, 0x00, 0x01, 0x2C,         // file size 300
                                  0x00, 0x00, 0x00, 33,           // EPP bytes (hardware variant 0)
                                  0x00, 0x00, 0x00, 20,           // information bytes
                                  0, 0, 0, 0, 0, 0,
                                  0x12, 0x34, 0x56, 0x78,         // image address
                                  0x01, 0x28,                     // image size: 300 less format 4
                                  4,                              // format of booter type 3
                                  0xFF, 0xFF,                     // image CRC: no image blocks
                                  2, 7, 9,                        // erase entries
                                  0});                            // no extra bytes
  Device device(pty, expected.size(), WithCrc({0xFE, 106, 0, 1, 0}));
  EXPECT_EQ(manager.SendStartFlashing(300, 0), 0);
  EXPECT_EQ(device.Heard(), expected);
}

// An exception reply is a refusal, and only the device's own, sound reply
// with status 0 an acceptance; whatever else came (nothing included) raises
// nothing and is left to the device to decide.
TEST_F(ModbusTransferFrames, TheStartOfFlashingIsAcceptedOnlyByTheDevicesOwnSoundReply) {
  modbustest::ClockScale scale{10};
  manager.SetMotorType(modbusif::MOTOR_TYPE_STD);
  struct Row {
    const char* name;
    Bytes reply;
    int result;
    bool refused;  // read as the device's exception reply
  } rows[] = {
      {"exception reply", WithCrc({0xFE, 0xEA, 0x04}), ModbusNB::FT_BAD_REPLY, true},
      // Seven bytes whose function code has the high bit: never an acceptance.
      {"high bit with a zero status", WithCrc({0xFE, 0xEA, 0, 1, 0}), ModbusNB::FT_BAD_REPLY, false},
      {"accepted", WithCrc({0xFE, 106, 0, 1, 0}), 0, false},
      {"accepted with a bad CRC", BadCrc({0xFE, 106, 0, 1, 0}), ModbusNB::FT_BAD_REPLY, false},
      {"status damaged", BadCrc({0xFE, 106, 0, 1, 1}), ModbusNB::FT_BAD_REPLY, false},
      {"accepted by another slave", WithCrc({0xFD, 106, 0, 1, 0}), ModbusNB::FT_BAD_REPLY, false},
      {"behind a noise byte", [] {
         Bytes noisy = {0x5A};
         const Bytes reply = WithCrc({0xFE, 106, 0, 1, 0});
         noisy.insert(noisy.end(), reply.begin(), reply.end());
         return noisy;
       }(), ModbusNB::FT_BAD_REPLY, false},
      {"no reply", {}, ModbusNB::FT_BAD_REPLY, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Device device(pty, 35, row.reply);
    int result = -1;
    EXPECT_NO_THROW(result = manager.SendStartFlashing(300, 0));
    EXPECT_EQ(result, row.result);
    EXPECT_EQ(manager.LastException().has_value(), row.refused);
    if (row.refused) {
      EXPECT_EQ(manager.LastException()->code, 4);
    }
    (void)device.Heard();
  }
}

TEST_F(ModbusTransferFrames, AChunkWhoseFrameFailsToGoOutIsNotedAndGoesOutInTheMissedOnlyRound) {
  modbustest::ClockScale scale{10};
  Store(1, {10, 1024, 10});
  // A port whose buffer cannot take the frame of a whole chunk: that frame
  // fails to go out, the others go.
  port.Close();
  vault::TSerCom narrow{kPort, 19200, 1000};
  narrow.SetBaudRate(115200);
  narrow.Open();
  manager.SetPort(&narrow);
  std::uint32_t sent = 0;
  EXPECT_TRUE(manager.TransferData(1, 1044, sent, false));
  EXPECT_EQ(sent, 20u);
  EXPECT_EQ(manager.MissedChunks, (std::map<std::uint16_t, std::uint16_t>{{1, 1}}));
  Bytes wire = pty.ReadUntilQuiet(50);
  ASSERT_EQ(wire.size(), 2u * 18u);
  EXPECT_EQ(wire[4] << 8 | wire[5], 0);
  EXPECT_EQ(wire[18 + 4] << 8 | wire[18 + 5], 2);

  // The resend on a port that takes it: that chunk alone, under its own wire number.
  narrow.Close();
  port.Open();
  manager.SetPort(&port);
  EXPECT_TRUE(manager.TransferData(1, 1044, sent, true));
  EXPECT_EQ(sent, 1044u);
  wire = pty.ReadUntilQuiet(50);
  ASSERT_EQ(wire.size(), 1032u);
  EXPECT_EQ(wire[4] << 8 | wire[5], 1);
  EXPECT_EQ(Bytes(wire.begin() + 6, wire.end() - 2), Bytes(1024, 0x11));
  EXPECT_EQ(manager.LastProgress.load(), 100);
}

}  // namespace
