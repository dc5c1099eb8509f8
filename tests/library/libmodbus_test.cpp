// The manager's register access against an independent Modbus RTU peer:
// libmodbus as the server on the other end of a pair of pseudo-terminals, and
// libmodbus as a client whose frames the manager's must equal byte for byte.
#include <gtest/gtest.h>
#include <modbus.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "modbus/Modbusprotocolmanager.h"
#include "platform/PortNames.h"
#include "platform/Pty.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using ModbusNB::TModbusProtocolManager;
constexpr int kPort = 47;
constexpr int kSlave = 17;  // libmodbus serves 1 to 247 only

// Two pseudo-terminals joined master to master: a null-modem cable between
// the slave paths, one for each side.
class NullModem {
 public:
  NullModem() {
    ok_ = a_.Create(115200) && b_.Create(115200);
    if (!ok_) return;
    thread_ = std::thread([this] {
      std::uint8_t buffer[512];
      while (!stop_.load()) {
        bool moved = false;
        int n = a_.ReadSome(buffer, sizeof buffer);
        if (n > 0) moved = b_.Write(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)));
        n = b_.ReadSome(buffer, sizeof buffer);
        if (n > 0) moved = a_.Write(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n))) || moved;
        if (!moved) a_.WaitReadable(1);
      }
    });
  }
  ~NullModem() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  bool Ok() const { return ok_; }
  const std::string& SideA() const { return a_.SlavePath(); }
  const std::string& SideB() const { return b_.SlavePath(); }

 private:
  platform::PseudoTerminal a_, b_;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A libmodbus RTU server with a block of holding registers.
class LibmodbusServer {
 public:
  LibmodbusServer(const std::string& path, int slave) {
    ctx_ = modbus_new_rtu(path.c_str(), 115200, 'N', 8, 1);
    if (ctx_ == nullptr) return;
    modbus_set_slave(ctx_, slave);
    modbus_set_indication_timeout(ctx_, 0, 50000);
    map_ = modbus_mapping_new(0, 0, 0x1000, 0);
    if (map_ == nullptr || modbus_connect(ctx_) != 0) return;
    ok_ = true;
    thread_ = std::thread([this] {
      std::uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
      while (!stop_.load()) {
        const int rc = modbus_receive(ctx_, query);
        if (rc > 0) {
          modbus_reply(ctx_, query, rc, map_);
        } else if (rc < 0 && errno != ETIMEDOUT) {
          // A frame it could not take (CRC, framing): start over on a clean line.
          modbus_flush(ctx_);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    });
  }
  ~LibmodbusServer() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (map_ != nullptr) modbus_mapping_free(map_);
    if (ctx_ != nullptr) {
      modbus_close(ctx_);
      modbus_free(ctx_);
    }
  }
  bool Ok() const { return ok_; }
  // Holding registers; read only while the server is between requests.
  std::uint16_t* Registers() { return map_->tab_registers; }

 private:
  modbus_t* ctx_ = nullptr;
  modbus_mapping_t* map_ = nullptr;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class LibmodbusPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cable.Ok());
    ASSERT_TRUE(platform::MapPortToDevice(kPort, cable.SideA()));
    port.SetBaudRate(115200);
    port.Open();
    manager.SetPort(&port);
    manager.SlaveAddress.store(kSlave);
  }
  void TearDown() override { platform::UnmapPort(kPort); }

  NullModem cable;
  vault::TSerCom port{kPort, 19200, 64000};
  TModbusProtocolManager manager;
};

TEST_F(LibmodbusPeer, RegisterWritesAndReadsAgainstALibmodbusServer) {
  LibmodbusServer server(cable.SideB(), kSlave);
  ASSERT_TRUE(server.Ok());
  // Function 16: register r is at Modbus address 2 r, its low word first.
  ASSERT_TRUE(manager.WriteRegister(0x200, 4, 0x12345678));
  EXPECT_EQ(server.Registers()[0x400], 0x5678);
  EXPECT_EQ(server.Registers()[0x401], 0x1234);
  ASSERT_TRUE(manager.WriteRegister(0x10, 2, 0xBEEF));
  EXPECT_EQ(server.Registers()[0x20], 0xBEEF);
  ASSERT_TRUE(manager.WriteRegister(0x300, 8, 0x1122334455667788ull));
  EXPECT_EQ(server.Registers()[0x600], 0x7788);
  EXPECT_EQ(server.Registers()[0x603], 0x1122);

  // Function 3: the same values come back.
  EXPECT_EQ(manager.ReadRegister(0x200, 4), 0x12345678u);
  EXPECT_EQ(manager.ReadRegister(0x10, 2), 0xBEEFu);
  EXPECT_EQ(manager.ReadRegister(0x300, 8), 0x1122334455667788ull);
  server.Registers()[0x100] = 0xCAFE;
  server.Registers()[0x101] = 0xF00D;
  EXPECT_EQ(manager.ReadRegister(0x80, 4), 0xF00DCAFEu);
}

TEST_F(LibmodbusPeer, ExceptionsAndOtherSlavesOfALibmodbusServer) {
  LibmodbusServer server(cable.SideB(), kSlave);
  ASSERT_TRUE(server.Ok());
  // Beyond the server's registers: an exception frame, which the manager
  // does not take for an answer: a failed read, a write refused at once.
  EXPECT_THROW(manager.ReadRegister(0x7FF0, 4), TSerErr);
  EXPECT_FALSE(manager.WriteRegister(0x7FF0, 4, 1));
  EXPECT_TRUE(manager.LastException().has_value());
  // A request for another slave goes unanswered.
  manager.SlaveAddress.store(kSlave + 1);
  EXPECT_THROW(manager.ReadRegister(0x200, 4), TSerErr);
  // And the line is good for the next exchange.
  manager.SlaveAddress.store(kSlave);
  EXPECT_TRUE(manager.WriteRegister(0x200, 4, 7));
}

// libmodbus as the client: its requests, CRC included, are the manager's.
TEST(LibmodbusFrames, ManagerRequestsEqualLibmodbusRequests) {
  platform::PseudoTerminal device;
  ASSERT_TRUE(device.Create(115200));
  modbus_t* ctx = modbus_new_rtu(device.SlavePath().c_str(), 115200, 'N', 8, 1);
  ASSERT_NE(ctx, nullptr);
  modbus_set_slave(ctx, kSlave);
  modbus_set_response_timeout(ctx, 0, 20000);
  ASSERT_EQ(modbus_connect(ctx), 0);

  TModbusProtocolManager manager;
  manager.SlaveAddress.store(kSlave);
  struct Case {
    const char* name;
    std::function<int()> libmodbus;
    std::function<int()> ours;
  };
  std::uint16_t dest[8];
  const std::uint16_t words4[] = {0x5678, 0x1234};
  const std::uint16_t words2[] = {0xBEEF};
  const std::uint16_t words8[] = {0x7788, 0x5566, 0x3344, 0x1122};
  const Case cases[] = {
      {"read 4 bytes", [&] { return modbus_read_registers(ctx, 0x400, 2, dest); }, [&] { return manager.BuildReadRequest(0x400, 2); }},
      {"read 8 bytes at the top", [&] { return modbus_read_registers(ctx, 0x87FC, 4, dest); },
       [&] { return manager.BuildReadRequest(0x87FC, 4); }},
      {"write 4 bytes", [&] { return modbus_write_registers(ctx, 0x400, 2, words4); },
       [&] { return manager.BuildWriteRequest(0x400, 2, 0x12345678); }},
      {"write 2 bytes", [&] { return modbus_write_registers(ctx, 0x20, 1, words2); },
       [&] { return manager.BuildWriteRequest(0x20, 1, 0xBEEF); }},
      {"write 8 bytes", [&] { return modbus_write_registers(ctx, 0x801E, 4, words8); },
       [&] { return manager.BuildWriteRequest(0x801E, 4, 0x1122334455667788ull); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device.ReadUntilQuiet(5);
    EXPECT_EQ(c.libmodbus(), -1);  // nobody answers
    const Bytes theirs = device.ReadUntilQuiet(20);
    const int length = c.ours();
    const Bytes ours(manager.FrameBuffer(), manager.FrameBuffer() + length);
    EXPECT_EQ(ours, theirs);
  }
  modbus_close(ctx);
  modbus_free(ctx);
}

}  // namespace
