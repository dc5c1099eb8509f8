/*
 * Stores each appended result as one entry across three parallel vectors (code, tag, withdrawn
 * flag) that grow together under one mutex, so index i names the same entry in all three. Every
 * reader skips withdrawn entries, and ErrorCodeText returns the text of the first table row whose
 * code matches.
 */
#include "modbus/Errorcodes.h"

constinit TUpdateResultList UpdateResults;

void TUpdateResultList::push_back(int code, std::uint64_t tag) {
  std::lock_guard<std::mutex> guard(lock_);
  codes_.push_back(code);
  tags_.push_back(tag);
  withdrawn_.push_back(false);
}

void TUpdateResultList::Withdraw(std::size_t from) {
  std::lock_guard<std::mutex> guard(lock_);
  for (std::size_t i = from; i < codes_.size(); ++i) {
    // Only tag-0 entries are withdrawn; a `from` at or past the end changes nothing.
    if (tags_[i] == 0) withdrawn_[i] = true;
  }
}

std::size_t TUpdateResultList::size() const {
  std::lock_guard<std::mutex> guard(lock_);
  return codes_.size();
}

std::optional<int> TUpdateResultList::Last() const {
  std::lock_guard<std::mutex> guard(lock_);
  // Walks back from the end, so withdrawn entries at the tail are passed over; none when every
  // entry is withdrawn.
  for (std::size_t i = codes_.size(); i > 0; --i) {
    if (!withdrawn_[i - 1]) return codes_[i - 1];
  }
  return std::nullopt;
}

std::vector<int> TUpdateResultList::Codes() const { return CodesSince(0); }

std::vector<int> TUpdateResultList::CodesSince(std::size_t from) const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<int> out;
  for (std::size_t i = from; i < codes_.size(); ++i) {
    if (!withdrawn_[i]) out.push_back(codes_[i]);
  }
  return out;
}

std::vector<int> TUpdateResultList::CodesSince(std::size_t from, std::uint64_t tag) const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<int> out;
  for (std::size_t i = from; i < codes_.size(); ++i) {
    if (!withdrawn_[i] && (tags_[i] == 0 || tags_[i] == tag)) out.push_back(codes_[i]);
  }
  return out;
}

std::wstring ErrorCodeText(int code) {
  for (const auto& [text, c] : ErrorCodeTable) {
    if (c == code) return text;
  }
  return {};
}
