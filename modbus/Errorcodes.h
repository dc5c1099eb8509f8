#pragma once
// Result codes of library updates with their texts, and the one list of
// result codes that an update appends to and the result exports read.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

inline const std::vector<std::pair<std::wstring, int>> ErrorCodeTable = {
    {L"Path or filename not existing", 16},
    {L"Selected Ethernet image not existing in the .zpk file", 17},
    {L"RM4 motor image not existing in .zpk file", 18},
    {L"RM4 motor image not existing in .zpk file", 18},
    {L"CRC error reported", 19},
    {L"Flashing error reported ", 20},
    {L"Motor not responding", 49},
    {L"Error openning comport", 48},
};

// Codes the Modbus download appends.
enum TUpdateResultCode : int {
  RESULT_PACKAGE_ERROR = 16,
  RESULT_NO_BLOCKS = 17,
  RESULT_FLASHING_ERROR = 20,
  RESULT_BLOCK_LOADING_ERROR = 21,
  RESULT_NO_CHUNKS = 22,
  RESULT_INITIATE_ERROR = 37,
  RESULT_TRANSFER_ERROR = 38,
  RESULT_ABORTED = 47,
  RESULT_MOTOR_NOT_RESPONDING = 49,
};

// The list in order of arrival. Appended on the worker's thread and read on
// the host's, so every access takes the list's lock. Never cleared: a code
// stays until the process ends.
class TUpdateResultList {
 public:
  constexpr TUpdateResultList() = default;
  TUpdateResultList(const TUpdateResultList&) = delete;
  TUpdateResultList& operator=(const TUpdateResultList&) = delete;

  // `tag` names the request the code is appended for, when another thread
  // than the one running the update appends it; 0 is the running road's.
  void push_back(int code, std::uint64_t tag = 0);
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // The last code, or none when nothing was ever appended.
  std::optional<int> Last() const;
  std::vector<int> Codes() const;
  // The codes appended after the first `from` ones.
  std::vector<int> CodesSince(std::size_t from) const;
  // Of those, the ones of the road (tag 0) and of the request `tag` (none
  // when it is 0): what other requests were given meanwhile is not this
  // update's result.
  std::vector<int> CodesSince(std::size_t from, std::uint64_t tag) const;
  // Takes back the running road's codes (tag 0) appended after the first
  // `from` ones: those of a try that the road runs again, which say nothing
  // about how the update ends. They keep their places, so that counts taken
  // before stay valid, and are read no more.
  void Withdraw(std::size_t from);

 private:
  mutable std::mutex lock_;
  std::vector<int> codes_;
  std::vector<std::uint64_t> tags_;
  std::vector<bool> withdrawn_;
};

extern TUpdateResultList UpdateResults;

// The text of a code in ErrorCodeTable, empty when it has none.
std::wstring ErrorCodeText(int code);
