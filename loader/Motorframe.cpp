// Register telegrams to a motor that runs its firmware: command byte three
// times, every field byte followed by its complement, end sync 0xAA 0xAA,
// acknowledged with 0x11 three times.
#include "loader/Tvexload.h"
#include "platform/Clock.h"
#include "platform/Exception.h"

namespace {

constexpr int kByteTimeoutMs = 200;
constexpr std::uint32_t kAfterReplyPauseMs = 2;
constexpr std::uint32_t kNetxControlPauseMs = 100;
// A read tried again first lets the line fall quiet this long, so that a late
// answer to the try given up on goes too (a reply comes in one piece).
constexpr std::uint32_t kSettleQuietMs = 100;
constexpr std::uint32_t kSettleLimitMs = 1500;
const char* const kWrongByteText = "Forkert data modtaget";
const char* const kEndSyncText =
    "ComThread::GetEndSync - did not receive expected End Sync sequence (0xAA, 0xAA) from motor.";

// Pause after the last byte of an acknowledge or end sync before the caller
// sends again: until the tick count has moved on by two, measured as elapsed
// time so that the wrap of the counter cannot stretch it.
void PauseAfterReply() {
  const std::uint32_t start = platform::GetTickCount();
  while (platform::GetTickCount() - start < kAfterReplyPauseMs) platform::Sleep(1);
}

std::uint8_t Complement(std::uint8_t b) { return static_cast<std::uint8_t>(255 - b); }

}  // namespace

TSerCom& TVexLoad::Port() {
  if (!serialPort) throw TSerErr(1, "Error opening port");
  return *serialPort;
}

void TVexLoad::SendCommandByte(std::uint8_t command) {
  TSerCom& port = Port();
  for (int i = 0; i < 3; ++i) port.PutByte(command);
}

void TVexLoad::SendByteWithComplement(std::uint8_t b) {
  TSerCom& port = Port();
  port.PutByte(b);
  port.PutByte(Complement(b));
}

void TVexLoad::SendEndSync() {
  TSerCom& port = Port();
  port.PutByte(motor::END_SYNC);
  port.PutByte(motor::END_SYNC);
  port.Send();
}

int TVexLoad::ExpectByte(int expected) {
  int b = 0;
  try {
    b = Port().ReadByte(kByteTimeoutMs);
  } catch (...) {
    throw 1;
  }
  if (b != expected) throw platform::Exception(kWrongByteText);
  return b;
}

int TVexLoad::ReadByteWithComplement() {
  const std::uint8_t b = Port().TakeByte();
  ExpectByte(Complement(b));
  return b;
}

void TVexLoad::WaitAck() {
  try {
    for (int i = 0; i < 3; ++i) ExpectByte(motor::ACK);
  } catch (...) {
    throw 1;
  }
  PauseAfterReply();
}

void TVexLoad::GetEndSync() {
  try {
    ExpectByte(motor::END_SYNC);
    ExpectByte(motor::END_SYNC);
  } catch (const platform::Exception&) {
    throw platform::Exception(kEndSyncText);
  }
  PauseAfterReply();
}

std::int32_t TVexLoad::ReadRegister(std::uint8_t address, int reg, bool isLong) {
  TSerCom& port = Port();
  SendCommandByte(motor::CMD_READ_REGISTER);
  SendByteWithComplement(address);
  SendByteWithComplement(static_cast<std::uint8_t>(reg & 0xFF));
  SendEndSync();

  // Reply header: three command bytes and three fields with complements.
  port.Receive(9);
  for (int i = 0; i < 3; ++i) ExpectByte(motor::CMD_WRITE_REGISTER);
  if (ReadByteWithComplement() != 0) throw 1;
  const int echo = ReadByteWithComplement();
  int n = ReadByteWithComplement();
  if (n > 4) n = 4;

  port.Receive(static_cast<unsigned>(2 * n + 2));
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) v += static_cast<std::uint32_t>(ReadByteWithComplement()) << (8 * i);
  std::int32_t value = static_cast<std::int32_t>(v);
  if (!isLong) value = static_cast<std::int16_t>(static_cast<std::uint16_t>(v & 0xFFFF));
  GetEndSync();
  if (echo != reg) throw 1;
  return value;
}

std::int32_t TVexLoad::ReadRegisterTried(std::uint8_t address, int reg, int tries) {
  for (int attempt = 1;; ++attempt) {
    try {
      DiscardInput();
      const std::int32_t value = ReadRegister(address, reg, true);
      // The answers to the tries given up on may still come.
      if (attempt > 1) SettleInput(kSettleQuietMs, kSettleLimitMs);
      return value;
    } catch (...) {
      if (attempt >= tries) throw;
    }
    SettleInput(kSettleQuietMs, kSettleLimitMs);
  }
}

void TVexLoad::WriteRegister(std::uint8_t address, int reg, bool isLong, std::int32_t value) {
  const int n = isLong ? 4 : 2;
  const std::uint32_t v = static_cast<std::uint32_t>(value);
  SendCommandByte(motor::CMD_WRITE_REGISTER);
  SendByteWithComplement(address);
  SendByteWithComplement(static_cast<std::uint8_t>(reg & 0xFF));
  SendByteWithComplement(static_cast<std::uint8_t>(n));
  for (int i = 0; i < n; ++i) SendByteWithComplement(static_cast<std::uint8_t>(v >> (8 * i)));
  SendEndSync();
  WaitAck();
}

namespace {

// 0x83 three times, address 0xFF and length 8 with complements, then both
// words most significant byte first, each byte with its complement.
void QueueModuleCommand(TSerCom& port, std::uint32_t word1, std::uint32_t word2) {
  for (int i = 0; i < 3; ++i) port.PutByte(motor::CMD_MODULE_COMMAND);
  auto field = [&port](std::uint8_t b) {
    port.PutByte(b);
    port.PutByte(static_cast<std::uint8_t>(255 - b));
  };
  field(motor::BROADCAST_ADDRESS);
  field(8);
  for (std::uint32_t word : {word1, word2}) {
    for (int shift = 24; shift >= 0; shift -= 8) field(static_cast<std::uint8_t>(word >> shift));
  }
  port.PutByte(motor::END_SYNC);
  port.PutByte(motor::END_SYNC);
}

}  // namespace

int TVexLoad::SendModuleCommand(std::uint32_t word1, std::uint32_t word2) {
  try {
    TSerCom& port = Port();
    QueueModuleCommand(port, word1, word2);
    port.Send();
    port.Receive(3);
    // Every byte the driver already holds is part of the answer and is checked
    // too, not only those beyond the three already in the ring.
    const unsigned further = port.InQueue();
    if (further > 0) port.Receive(port.RxCount() + further);
    for (int b = port.PopByte(); b >= 0; b = port.PopByte()) {
      if (b != motor::ACK) throw 1;
    }
    return 0;
  } catch (...) {
    return -1;
  }
}

int TVexLoad::SendNetxControl(std::uint32_t word) {
  try {
    TSerCom& port = Port();
    QueueModuleCommand(port, motor::MODULE_WORD_CONTROL, word);
    port.Send();
    platform::Sleep(kNetxControlPauseMs);
    const unsigned n = port.InQueue();
    if (n > 0) {
      port.Poll();
      for (unsigned i = 0; i < n; ++i) {
        if (port.PopByte() != motor::ACK) throw 1;
      }
    }
    return 0;
  } catch (...) {
    return -1;
  }
}
