// libFuzzer target for the bootloader reply reader that both deliverables
// share: a reply frame and, behind a block-read reply, block data with its
// check word. The bytes come from a stand-in port that serves the input and
// raises when it runs out, as a port does when a byte does not come; the
// reader must never read past the input, never copy more than 15 data bytes,
// and accept a frame only when its bytes say so.
// Replies are short; CI bounds the inputs with the next line.
// max_len 600
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "loader/shared/Frameformat.h"
#include "platform/Clock.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

struct NoData {};

struct InputPort {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  std::uint8_t ReadByte(int) {
    if (at >= size) throw NoData{};
    return data[at++];
  }
};

struct Fault {};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The pause after each reply would cap the rate at a few hundred runs a second.
  static const bool fast = (platform::SetClockScale(1e6), true);
  (void)fast;
  if (size < 2) return 0;
  const std::vector<std::uint8_t> copy(data + 2, data + size);
  const std::uint8_t first = data[0];
  const int version = data[1];

  InputPort port{copy.data(), copy.size()};
  std::uint8_t out[16];
  std::uint8_t canary = 0xA5;
  out[15] = canary;
  int count = -1;
  bool accepted = false;
  try {
    const int value = motor::ReadReplyOn(port, first, 10, out, count, [] { return Fault{}; });
    accepted = true;
    Check(count >= 0 && count <= motor::MAX_REPLY_DATA);
    Check(value == (count > 0 ? out[0] : 0));
  } catch (const Fault&) {
  } catch (const NoData&) {
  }
  Check(out[15] == canary || count == 15);
  if (accepted) {
    // What was accepted is a frame: the first byte, the count and the bytes sum to 0.
    Check(copy[0] == first);
    unsigned sum = 0;
    for (std::size_t i = 0; i < port.at; ++i) sum += i == 1 ? (copy[1] & 0x0Fu) : copy[i];
    Check(sum % 256 == 0);
    Check(port.at == static_cast<std::size_t>(count) + 3);

    // Block data of the length the rest of the input names, and its check word.
    const std::size_t rest = copy.size() - port.at;
    const std::uint32_t length = static_cast<std::uint32_t>(rest > 4 ? (rest - 4) % 512 : 0);
    std::vector<std::uint8_t> block(length + 1);
    const std::size_t from = port.at;
    try {
      const bool match = motor::ReadBlockDataOn(port, block.data(), length, version);
      // The data as it came, then a check word of four bytes behind it.
      Check(port.at == from + length + 4);
      for (std::uint32_t i = 0; i < length; ++i) Check(block[i] == copy[from + i]);
      std::uint32_t word = 0;
      for (int i = 0; i < 4; ++i) word |= static_cast<std::uint32_t>(copy[from + length + static_cast<std::size_t>(i)]) << (8 * i);
      Check(match == (word == FlashCheckWord(version, block.data(), length)));
    } catch (const NoData&) {
      Check(port.at == copy.size());
    }
  }
  return 0;
}
