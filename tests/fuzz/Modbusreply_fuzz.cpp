// libFuzzer target for the parsers of a Modbus device's replies: register
// replies, initiate replies, start-of-flashing replies and file-status
// replies with their entry counts.
// Each runs over an exact-size copy of the input, so that AddressSanitizer
// sees any read past a reply's end, and must agree with what the bytes say.
// Replies are short; CI bounds the inputs with the next line.
// max_len 300
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "loader/shared/Checksums.h"
#include "modbus/Modbusprotocolmanager.h"

namespace {

using namespace ModbusNB;

void Check(bool condition) {
  if (!condition) std::abort();
}

bool CrcBehind(const std::uint8_t* d, std::size_t length) {
  const std::uint16_t crc = Crc16Modbus(d, length);
  return d[length] == (crc & 0xFFu) && d[length + 1] == (crc >> 8);
}

void FileStatus(const std::uint8_t* d, std::size_t size, int slave) {
  const FileStatusReply r = ParseFileStatusReply(d, size, slave);
  if (!r.usable) {
    Check(r.missed.empty());
    return;
  }
  Check(size >= 6);
  const std::size_t n = d[3];
  Check(size >= n + 6);
  Check(d[1] == modbusif::FC_FILE_STATUS_REPLY);
  Check(slave == 255 || d[0] == slave);
  Check(r.status == d[4]);
  Check(r.crcOk == CrcBehind(d, 4 + n));
  // Whatever the CRC says: never more entries than the reply announces, nor than its bytes hold.
  Check(r.missed.size() <= d[5]);
  Check(7 + 2 * r.missed.size() <= 4 + n || r.missed.empty());
  for (std::size_t k = 0; k < r.missed.size(); ++k) {
    Check(r.missed[k] == static_cast<std::uint16_t>(d[7 + 2 * k] << 8 | d[8 + 2 * k]));
  }
}

void ReadReply(const std::uint8_t* d, std::size_t size, int slave, std::uint8_t quantity) {
  const ReadReplyCheck c = CheckReadReply(d, size, slave, quantity);
  if (c == ReadReplyCheck::InvalidResponse) return;
  const std::size_t body = 2u * quantity + 3u;
  Check(size >= body + 2);
  Check(d[1] == modbusif::FC_READ_HOLDING_REGISTERS);
  Check(slave == 255 || d[0] == slave);
  Check((c == ReadReplyCheck::Ok) == CrcBehind(d, body));
  if (c == ReadReplyCheck::Ok && quantity >= 1) {
    const int width = quantity >= 4 ? 8 : quantity >= 2 ? 4 : 2;
    std::uint8_t back[8] = {};
    RegisterValueToWire(RegisterValueFromWire(d + 3, width), width, back);
    Check(std::memcmp(back, d + 3, static_cast<std::size_t>(width)) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact-size heap copy, so that reads past its end are caught.
  std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[size == 0 ? 1 : size]);
  if (size > 0) std::memcpy(exact.get(), data, size);
  const std::uint8_t* d = exact.get();
  for (int slave : {254, 255}) {
    FileStatus(d, size, slave);
    const bool refusal = IsExceptionReply(d, size, slave);
    Check(!refusal || (size >= 5 && (d[1] & 0x80) != 0 && (slave == 255 || d[0] == slave) && CrcBehind(d, 3)));
    const int initiate = ParseInitiateReply(d, size, slave);
    Check(initiate == FT_BAD_REPLY || (size >= 5 && initiate == d[4]));
    // The device's own answer: the right function code and slave, and a CRC
    // that holds unless the status says taken.
    const bool sound = InitiateReplySound(d, size, slave);
    Check(!sound || (size >= 15 && initiate == d[4] && (d[4] == 0 || CrcBehind(d, 13))));
    const bool accepts = StartReplyAccepts(d, size, slave);
    Check(!accepts || (size >= 7 && d[1] == modbusif::FC_START_FLASHING && (slave == 255 || d[0] == slave) &&
                       d[4] == 0 && CrcBehind(d, 5)));
    for (std::uint8_t quantity : {std::uint8_t{1}, std::uint8_t{2}, std::uint8_t{4},
                                  static_cast<std::uint8_t>(size >= 5 ? (size - 5) / 2 : 0)}) {
      ReadReply(d, size, slave, quantity);
    }
  }
  return 0;
}
