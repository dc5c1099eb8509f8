/*
 * Implements the Modbus RTU side of the manager. Pure parsers check the bytes of one reply: slave
 * address, function code, length and a CRC stored low byte first. The manager builds each request
 * into its single Frame buffer, sends it and reads the reply back into that same buffer. A
 * register access runs a build method, SendRequest, ReceiveResponse and then a parser or CRC
 * check, in that order, and each step relies on the frame still holding what the step before left.
 * Events go to the process-wide MessageLog, which takes its own lock.
 */
#include "modbus/Modbusprotocolmanager.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <cwchar>
#include <sstream>

#include "modbus/Calc_crc.h"
#include "platform/Clock.h"

namespace ModbusNB {

TMessageLog MessageLog;

void TMessageLog::Add(const std::wstring& line) {
  std::lock_guard<std::mutex> guard(lock_);
  lines_.push_back(line);
}

std::size_t TMessageLog::Count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return lines_.size();
}

std::vector<std::wstring> TMessageLog::Lines() const {
  std::lock_guard<std::mutex> guard(lock_);
  return lines_;
}

namespace {

// Formats into a 512-wide-character buffer; when vswprintf fails, as it does when the text would
// not fit, the unformatted format string is returned instead.
std::wstring Format(const wchar_t* format, ...) {
  wchar_t buffer[512];
  va_list args;
  va_start(args, format);
  const int n = std::vswprintf(buffer, sizeof(buffer) / sizeof(buffer[0]), format, args);
  va_end(args);
  return n < 0 ? std::wstring(format) : std::wstring(buffer);
}

bool SlaveMatches(int slaveAddress, std::uint8_t replyAddress) {
  // ANY_SLAVE_ADDRESS accepts a reply from any slave; otherwise only the low byte of the
  // configured address is compared with the reply's first byte.
  return slaveAddress == modbusif::ANY_SLAVE_ADDRESS || replyAddress == static_cast<std::uint8_t>(slaveAddress);
}

// CRC of `length` bytes against the two behind them, low byte first.
bool CrcBehindMatches(const std::uint8_t* data, std::size_t length) {
  // Reads data[length] and data[length + 1], so the caller must already have checked that length +
  // 2 bytes are there.
  const std::uint16_t crc = ModbusFrameCrc(data, length);
  return data[length] == static_cast<std::uint8_t>(crc & 0xFFu) && data[length + 1] == static_cast<std::uint8_t>(crc >> 8);
}

}  // namespace

// ---- Reply parsers ----

std::uint64_t RegisterValueFromWire(const std::uint8_t* d, int size) {
  // Word w is byte 2w (high) and byte 2w+1 (low). For example, size 4 with bytes 00 01 00 02 gives
  // words 0x0001 and 0x0002 and the value 0x00020001.
  auto word = [d](int w) { return static_cast<std::uint64_t>(d[2 * w]) << 8 | d[2 * w + 1]; };
  switch (size) {
    case 2: return word(0);
    case 4: return word(1) << 16 | word(0);
    case 8: return word(3) << 48 | word(2) << 32 | word(1) << 16 | word(0);
    default: return 0;
  }
}

void RegisterValueToWire(std::uint64_t value, int size, std::uint8_t* out) {
  const int words = size == 2 ? 1 : size == 8 ? 4 : 2;
  for (int w = 0; w < words; ++w) {
    const std::uint16_t part = static_cast<std::uint16_t>(value >> (16 * w));
    out[2 * w] = static_cast<std::uint8_t>(part >> 8);
    out[2 * w + 1] = static_cast<std::uint8_t>(part & 0xFFu);
  }
}

ReadReplyCheck CheckReadReply(const std::uint8_t* reply, std::size_t length, int slaveAddress, std::uint8_t quantity) {
  // Body is address, function code, byte count and 2 x quantity data bytes; for example, quantity
  // 2 gives a body of 7 and a 9-byte reply.
  const std::size_t body = 2u * quantity + 3u;
  if (reply == nullptr || length < body + 2) return ReadReplyCheck::InvalidResponse;
  if (reply[1] != modbusif::FC_READ_HOLDING_REGISTERS || !SlaveMatches(slaveAddress, reply[0])) {
    return ReadReplyCheck::InvalidResponse;
  }
  return CrcBehindMatches(reply, body) ? ReadReplyCheck::Ok : ReadReplyCheck::BadCrc;
}

int ParseInitiateReply(const std::uint8_t* reply, std::size_t length, int slaveAddress) {
  if (reply == nullptr || length < 5) return FT_BAD_REPLY;
  if (reply[1] != modbusif::FC_INITIATE_FILE_TRANSFER_REPLY || !SlaveMatches(slaveAddress, reply[0])) return FT_BAD_REPLY;
  return reply[4];
}

bool InitiateReplySound(const std::uint8_t* reply, std::size_t length, int slaveAddress) {
  constexpr std::size_t kBody = 13;  // 15 bytes, the CRC behind these
  if (reply == nullptr || length < kBody + 2) return false;
  if (reply[1] != modbusif::FC_INITIATE_FILE_TRANSFER_REPLY || !SlaveMatches(slaveAddress, reply[0])) return false;
  return reply[4] == 0 || CrcBehindMatches(reply, kBody);
}

bool StartReplyAccepts(const std::uint8_t* reply, std::size_t length, int slaveAddress) {
  constexpr std::size_t kBody = 5;  // 7 bytes, the CRC behind these
  if (reply == nullptr || length < kBody + 2) return false;
  return reply[1] == modbusif::FC_START_FLASHING && SlaveMatches(slaveAddress, reply[0]) && reply[4] == 0 &&
         CrcBehindMatches(reply, kBody);
}

FileStatusReply ParseFileStatusReply(const std::uint8_t* reply, std::size_t length, int slaveAddress) {
  FileStatusReply r;
  if (reply == nullptr || length < 6) return r;
  // Byte 3 is N, the count of bytes between it and the CRC; for example, N = 7 needs 4 + 7 + 2 =
  // 13 bytes, with the CRC at bytes 11 and 12.
  const std::size_t n = reply[3];
  if (length < 4 + n + 2) return r;
  if (reply[1] != modbusif::FC_FILE_STATUS_REPLY || !SlaveMatches(slaveAddress, reply[0])) return r;
  r.usable = true;
  r.status = reply[4];
  r.crcOk = CrcBehindMatches(reply, 4 + n);
  // The entries count whatever the CRC says: a damaged reply is asked again,
  // and resending a chunk it names wrongly costs no more than the chunk.
  // The entry count is one byte of the device's; the reply's own length
  // bounds how many entries there can be (offsets 7 + 2k, up to 4 + N).
  const std::size_t room = n >= 3 ? (n - 3) / 2 : 0;
  // For example, N = 7 leaves room for (7 - 3) / 2 = 2 entries, at bytes 7-8 and 9-10, whatever
  // larger count byte 5 claims; an N below 3 gives none.
  const std::size_t m = std::min<std::size_t>(reply[5], room);
  for (std::size_t k = 0; k < m; ++k) {
    r.missed.push_back(static_cast<std::uint16_t>(reply[7 + 2 * k] << 8 | reply[8 + 2 * k]));
  }
  return r;
}

bool IsExceptionReply(const std::uint8_t* reply, std::size_t length, int slaveAddress) {
  if (reply == nullptr || length < 5) return false;
  return (reply[1] & modbusif::FC_EXCEPTION_FLAG) != 0 && SlaveMatches(slaveAddress, reply[0]) && CrcBehindMatches(reply, 3);
}

// ---- The manager ----

TModbusProtocolManager::TModbusProtocolManager(vault::TSerCom* port)
    : Port(port),
      frameSize_(static_cast<std::size_t>(FrameClearSize.load()) + kFrameExtra),
      Frame(std::make_unique<std::uint8_t[]>(frameSize_)),
      CcittTable(std::make_unique<std::uint16_t[]>(256)),
      FirmwareInfo(std::make_unique<S_firmware_info>()) {
  // Frame was sized from FrameClearSize plus kFrameExtra at construction, and frameSize_ is set
  // first because it is declared before Frame. A later FrameClearSize never resizes the buffer, so
  // ClearFrame caps its fill at frameSize_.
  S_firmware_info::Reset(FirmwareInfo.get());
  BuildCrc16CcittTable(CcittTable.get());
  InitBlockOrder();
}

TModbusProtocolManager::~TModbusProtocolManager() {
  Clear();
  Frame.reset();
  BlockOrder.clear();
  ClearPackage();
  Chunks.clear();
  BlockInfos.clear();
  FirmwareInfo.reset();
  CcittTable.reset();
}

void TModbusProtocolManager::Clear() {
  Port = nullptr;
  SlaveAddress.store(0);
  MotorType.store(0);
  MissedChunks.clear();
}

void TModbusProtocolManager::ClearFrame() {
  if (!Frame) return;
  const int clear = FrameClearSize.load();
  // With the default 262 and a frame of 262 + 1026 bytes, the first 262 bytes are zeroed; zero or
  // a negative value zeroes nothing.
  const std::size_t n = clear <= 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(clear), frameSize_);
  std::memset(Frame.get(), 0, n);
}

int TModbusProtocolManager::RegisterSize(int) const {
  // Every register of the system is 4 bytes wide; no table of other widths exists.
  return 4;
}

std::wstring TModbusProtocolManager::ToWide(const std::string& text) {
  std::wostringstream out;
  for (char c : text) out << out.widen(c);
  return out.str();
}

void TModbusProtocolManager::ThrowReceiveError() { throw TSerErr(3, "Error receiving data"); }

int TModbusProtocolManager::BuildReadRequest(std::uint16_t address, std::uint8_t quantity) {
  ClearFrame();
  std::uint8_t* f = Frame.get();
  f[0] = static_cast<std::uint8_t>(SlaveAddress.load() & 0xFF);
  f[1] = modbusif::FC_READ_HOLDING_REGISTERS;
  f[2] = static_cast<std::uint8_t>(address >> 8);
  f[3] = static_cast<std::uint8_t>(address & 0xFFu);
  // The register count's high byte is always 0, because quantity is one byte and so at most 255.
  f[4] = 0;
  f[5] = quantity;
  const std::uint16_t crc = ModbusFrameCrc(f, 6);
  f[6] = static_cast<std::uint8_t>(crc & 0xFFu);
  f[7] = static_cast<std::uint8_t>(crc >> 8);
  return 8;
}

int TModbusProtocolManager::BuildWriteRequest(std::uint16_t address, std::uint8_t quantity, std::uint64_t value) {
  ClearFrame();
  std::uint8_t* f = Frame.get();
  const std::uint8_t byteCount = static_cast<std::uint8_t>(2u * quantity);
  f[0] = static_cast<std::uint8_t>(SlaveAddress.load() & 0xFF);
  f[1] = modbusif::FC_WRITE_MULTIPLE_REGISTERS;
  f[2] = static_cast<std::uint8_t>(address >> 8);
  f[3] = static_cast<std::uint8_t>(address & 0xFFu);
  f[4] = 0;
  f[5] = quantity;
  f[6] = byteCount;
  // The value's width follows the byte count: 2 and 8 as given, any other count 4. For example,
  // quantity 2 gives byteCount 4, a body of 11 and a 13-byte frame.
  const int width = byteCount == 2 ? 2 : byteCount == 8 ? 8 : 4;
  RegisterValueToWire(value, width, f + 7);
  const int body = 7 + width;
  const std::uint16_t crc = ModbusFrameCrc(f, static_cast<std::size_t>(body));
  f[body] = static_cast<std::uint8_t>(crc & 0xFFu);
  f[body + 1] = static_cast<std::uint8_t>(crc >> 8);
  return body + 2;
}

void TModbusProtocolManager::SendRequest(const std::uint8_t* data, int length) {
  if (data == nullptr || length <= 0 || Port == nullptr) return;
  // Reset first, so that LastException describes only the reply to this request.
  lastException_.reset();
  try {
    // Whatever is waiting now came before this request and is not its
    // answer: one late byte would shift every reply after it.
    Port->DiscardInput();
    Port->WriteBlock(data, static_cast<unsigned>(length));
    // The frame is cleared only after the write, so data may be Frame itself, as every caller here
    // passes it; the reply then lands in a zeroed frame.
    ClearFrame();
  } catch (const TSerErr& e) {
    MessageLog.Add(Format(L"Modbus Request TSerErr Exception: %ls", ToWide(e.Message()).c_str()));
    throw;
  } catch (...) {
    MessageLog.Add(L"Modbus Response Generic Exception ");
    throw;
  }
}

void TModbusProtocolManager::ReceiveResponse(std::uint8_t* buffer, int count, bool twoPhase) {
  if (buffer == nullptr || count <= 0 || Port == nullptr) return;
  int done = 0;
  auto phase = [&](int n) {
    if (n <= 0) return;
    Port->Receive(static_cast<unsigned>(n));
    for (int i = 0; i < n; ++i) buffer[done++] = Port->TakeByte();
  };
  // With twoPhase and at least five bytes expected, the first five are read alone to spot an
  // exception reply; otherwise all bytes are read in one go.
  if (twoPhase && count >= 5) {
    phase(5);
    // A refusal is five bytes whatever was asked: nothing more follows it.
    if (IsExceptionReply(buffer, 5, SlaveAddress.load())) {
      // On a refusal only five bytes are in the buffer, and the function code at byte 1 has its
      // high bit set, so callers fail their own function-code checks.
      lastException_ = ExceptionReply{buffer[1], buffer[2]};
      MessageLog.Add(Format(L"Modbus exception reply, function 0x%02X, code %u", buffer[1], buffer[2]));
      return;
    }
    phase(count - 5);
  } else {
    phase(count);
  }
}

bool TModbusProtocolManager::CheckResponseCrc(const std::uint8_t* data, int length) {
  if (data == nullptr || length <= 0) return false;
  // Length is the count of bytes before the CRC; on a mismatch, the 10 ms pause comes before false
  // is returned.
  if (CrcBehindMatches(data, static_cast<std::size_t>(length))) return true;
  platform::Sleep(10);
  return false;
}

const std::uint8_t* TModbusProtocolManager::DoSerialReadRegisters(int regNo, int count, int regSize) {
  const int slave = SlaveAddress.load();
  if (slave > 255 || slave <= 0 || Port == nullptr || !Frame) {
    MessageLog.Add(L"DoSerialReadRegisters failed with invalid parameters");
    ThrowReceiveError();
  }
  if (regSize != 2 && regSize != 4 && regSize != 8) {
    MessageLog.Add(L"DoSerialReadRegisters failed with invalid register size");
    ThrowReceiveError();
  }
  try {
    // Quantity counts 16-bit words and the address is twice regNo. For example, regNo 5, count 1
    // and regSize 4 give quantity 2, address 10 and a reply of 2 x 2 + 5 = 9 bytes.
    const std::uint8_t quantity = static_cast<std::uint8_t>(count * regSize / 2);
    const int length = BuildReadRequest(static_cast<std::uint16_t>(2 * regNo), quantity);
    SendRequest(Frame.get(), length);
    const int replyLength = static_cast<std::uint8_t>(2 * quantity + 5);
    ReceiveResponse(Frame.get(), replyLength, true);
    switch (CheckReadReply(Frame.get(), static_cast<std::size_t>(replyLength), slave, quantity)) {
      case ReadReplyCheck::InvalidResponse:
        MessageLog.Add(Format(L"DoSerialReadRegisters failed with invalid response, regNo=%d, regSize=%d", regNo, regSize));
        ThrowReceiveError();
      case ReadReplyCheck::BadCrc:
        MessageLog.Add(Format(L"DoSerialReadRegisters failed with CRC-error, regNo=%d, regSize=%d", regNo, regSize));
        ThrowReceiveError();
      case ReadReplyCheck::Ok:
        break;
    }
  } catch (...) {
    // Every failure inside the try lands here, including the receive errors thrown above, and is
    // logged once more before the same receive error is raised.
    MessageLog.Add(L"DoSerialReadRegisters caught generic exception");
    ThrowReceiveError();
  }
  // Points at the first data byte, after address, function code and byte count; it stays valid
  // only until the next request reuses Frame.
  return Frame.get() + 3;
}

std::uint64_t TModbusProtocolManager::ReadRegister(int regNo, int size) {
  Busy.store(true);
  const std::uint8_t* data = DoSerialReadRegisters(regNo, 1, size);
  const std::uint64_t value = RegisterValueFromWire(data, size);
  Busy.store(false);
  return value;
}

bool TModbusProtocolManager::WriteRegister(int regNo, int size, std::uint64_t value) {
  const int slave = SlaveAddress.load();
  if (slave > 255 || slave <= 0 || Port == nullptr || !Frame || (size != 2 && size != 4 && size != 8)) return false;
  bool good = false;
  try {
    // size / 2 is the register count in words; for example, size 4 writes 2 words starting at
    // address 2 x regNo.
    const int length = BuildWriteRequest(static_cast<std::uint16_t>(2 * regNo), static_cast<std::uint8_t>(size / 2), value);
    SendRequest(Frame.get(), length);
    ReceiveResponse(Frame.get(), 8, true);
    const std::uint8_t* f = Frame.get();
    good = f[1] == modbusif::FC_WRITE_MULTIPLE_REGISTERS && SlaveMatches(slave, f[0]) && CheckResponseCrc(f, 6);
  } catch (...) {
    // Any failure, whether of the port or during receiving, reaches the caller as the receive
    // error. A false result instead means an echo arrived but did not match.
    ThrowReceiveError();
  }
  platform::Sleep(10);
  return good;
}

void TModbusProtocolManager::DrainPort() {
  if (Port == nullptr) return;
  try {
    // Port failures while draining are swallowed, so the download's lock guard can call this on
    // its way out without raising.
    Port->ReadUntilQuiet();
  } catch (...) {
  }
}

}  // namespace ModbusNB
