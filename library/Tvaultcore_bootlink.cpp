// The worker's bootloader link: frames, block transfers with their check
// words, the version query and the baud change. The frame format is the
// classic loader's (loader/shared/Frameformat.h); here a reply byte that does
// not come raises the port's TSerErr and a protocol fault the integer 1.
#include <initializer_list>
#include <string>

#include "library/Tvaultcore.h"
#include "loader/shared/Frameformat.h"
#include "loader/shared/Motorconstants.h"

namespace {

constexpr int kInfoTimeoutMs = 2000;
constexpr int kBlockReplyTimeoutMs = 1000;
constexpr int kWriteReplyTimeoutMs = 10000;
constexpr int kDoneTimeoutMs = 2000;
constexpr int kBaudTimeoutMs = 1000;
constexpr int kVersionAttempts = 5;
constexpr int kNewerBooterVersion = 50;

std::uint8_t FirstByte(int command) { return static_cast<std::uint8_t>(motor::BL_FRAME_BASE + command); }

int ProtocolFault() { return 1; }

// "V" and the parts in decimal, separated by full stops.
std::string VersionText(std::initializer_list<int> parts) {
  std::string text = "V";
  bool first = true;
  for (int part : parts) {
    if (!first) text += '.';
    text += std::to_string(part);
    first = false;
  }
  return text;
}

}  // namespace

void TVaultCore::SendFrame(std::uint8_t first, const std::uint8_t* data, int length) {
  vault::TSerCom& port = PortRef();
  // A length the frame cannot carry, or data that is not there, would put a
  // frame on the line whose length byte lies.
  if (length < 0 || length > motor::MAX_FRAME_LENGTH || (length > 0 && data == nullptr)) throw ProtocolFault();
  motor::SendFrameOn(port, first, data, length);
}

int TVaultCore::ReadReply(int command, int timeoutMs, std::uint8_t* out) {
  int count = 0;
  return motor::ReadReplyOn(PortRef(), FirstByte(command), timeoutMs, out, count, ProtocolFault,
                            FirstReplyByteMs(timeoutMs));
}

void TVaultCore::ReadBlock(std::uint32_t address, std::uint8_t* buffer, int length) {
  if (buffer == nullptr || length < 0) throw ProtocolFault();
  const std::uint32_t len = static_cast<std::uint32_t>(length) & 0xFFFFu;
  const auto header = motor::BlockHeader(address, len);
  SendFrame(FirstByte(motor::BL_READ_BLOCK), header.data(), static_cast<int>(header.size()));
  ReadReply(motor::BL_READ_BLOCK, kBlockReplyTimeoutMs, nullptr);
  if (!motor::ReadBlockDataOn(PortRef(), buffer, len, BooterVersion.load())) throw ProtocolFault();
}

void TVaultCore::WriteBlock(std::uint32_t address, const std::uint8_t* data, int length) {
  if (data == nullptr || length < 0) throw ProtocolFault();
  vault::TSerCom& port = PortRef();
  const std::uint32_t len = static_cast<std::uint32_t>(length) & 0xFFFFu;
  const auto header = motor::BlockHeader(address, len);
  SendFrame(FirstByte(motor::BL_WRITE_BLOCK), header.data(), static_cast<int>(header.size()));
  ReadReply(motor::BL_WRITE_BLOCK, kWriteReplyTimeoutMs, nullptr);
  port.WriteBlock(data, len);
  motor::SendCheckWordOn(port, BooterVersion.load(), data, len);
  // Transfer and programming: both must report 0.
  if (ReadReply(motor::BL_DONE, kDoneTimeoutMs, nullptr) != 0) throw ProtocolFault();
  if (ReadReply(motor::BL_DONE, kDoneTimeoutMs, nullptr) != 0) throw ProtocolFault();
}

int TVaultCore::ReadBooterVersion() {
  bool completed = false;
  return QueryBooterVersion(completed);
}

int TVaultCore::QueryBooterVersion(bool& completed) {
  completed = false;
  SetBooterData(0, "N/A", 0, false);
  for (int attempt = 0; attempt < kVersionAttempts && !Terminated(); ++attempt) {
    try {
      std::uint8_t buffer[128] = {};
      SendFrame(FirstByte(motor::BL_INFO), nullptr, 0);
      ReadReply(motor::BL_INFO, kInfoTimeoutMs, buffer);
      const std::uint16_t hardware = static_cast<std::uint16_t>(buffer[5] + 256 * buffer[6]);
      const int v = buffer[2];
      SetBooterData(v, VersionText({v >> 4, v & 0xF}), hardware, true);
      if (v < kNewerBooterVersion) {
        completed = true;
        return v;
      }
      std::uint8_t full[128] = {};
      SendFrame(FirstByte(motor::BL_VERSION), nullptr, 0);
      ReadReply(motor::BL_VERSION, kInfoTimeoutMs, full);
      SetBooterData(v, VersionText({full[3], full[2], full[1], full[0]}), hardware, true);
      completed = true;
      return v;
    } catch (...) {
    }
  }
  return BooterVersion.load();
}

int TVaultCore::SetUpdateBaud(int index) {
  if (index < 0 || index >= static_cast<int>(motor::UpdateBaudTable.size())) return 1;
  try {
    vault::TSerCom& port = PortRef();
    port.SetTimeouts(true);
    const std::uint8_t data = static_cast<std::uint8_t>(index);
    SendFrame(FirstByte(motor::BL_SET_BAUD), &data, 1);
    ReadReply(motor::BL_SET_BAUD, kBaudTimeoutMs, nullptr);
    port.SetBaudRate(motor::UpdateBaudTable[static_cast<std::size_t>(index)]);
    SendFrame(FirstByte(motor::BL_HELLO), nullptr, 0);
    ReadReply(motor::BL_HELLO, kBaudTimeoutMs, nullptr);
    return 1;
  } catch (...) {
    return -1;
  }
}
