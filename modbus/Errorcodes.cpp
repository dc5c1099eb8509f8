#include "modbus/Errorcodes.h"

constinit TUpdateResultList UpdateResults;

void TUpdateResultList::push_back(int code, std::uint64_t tag) {
  std::lock_guard<std::mutex> guard(lock_);
  codes_.push_back(code);
  tags_.push_back(tag);
}

std::size_t TUpdateResultList::size() const {
  std::lock_guard<std::mutex> guard(lock_);
  return codes_.size();
}

std::optional<int> TUpdateResultList::Last() const {
  std::lock_guard<std::mutex> guard(lock_);
  if (codes_.empty()) return std::nullopt;
  return codes_.back();
}

std::vector<int> TUpdateResultList::Codes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return codes_;
}

std::vector<int> TUpdateResultList::CodesSince(std::size_t from) const {
  std::lock_guard<std::mutex> guard(lock_);
  if (from >= codes_.size()) return {};
  return std::vector<int>(codes_.begin() + static_cast<std::ptrdiff_t>(from), codes_.end());
}

std::vector<int> TUpdateResultList::CodesSince(std::size_t from, std::uint64_t tag) const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<int> out;
  for (std::size_t i = from; i < codes_.size(); ++i) {
    if (tags_[i] == 0 || tags_[i] == tag) out.push_back(codes_[i]);
  }
  return out;
}

std::wstring ErrorCodeText(int code) {
  for (const auto& [text, c] : ErrorCodeTable) {
    if (c == code) return text;
  }
  return {};
}
