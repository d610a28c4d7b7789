// A record of a run's events that keeps the first ones up to a fixed cap and only counts the rest, whatever a guest does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tovrask {

// Devices and backends keep what a guest did (every write to the 8259A,
// every POST code, every line a hypervisor sent) for the report. A guest in
// a loop would grow such a list by gigabytes a second; this one stops at
// `Cap` entries and counts what it left out, which the report says.
template <class T, size_t Cap>
class capped_record {
public:
  static constexpr size_t cap = Cap;

  void add(T entry) {
    if (kept_.size() < Cap) kept_.push_back(std::move(entry));
    else ++dropped_;
  }
  // Entries left out before they were made (a caller's own, lower, cap).
  void drop(uint64_t n = 1) { dropped_ += n; }

  const std::vector<T>& kept() const { return kept_; }
  uint64_t dropped() const { return dropped_; }
  bool full() const { return kept_.size() >= Cap; }

  size_t size() const { return kept_.size(); }
  bool empty() const { return kept_.empty(); }
  const T& operator[](size_t n) const { return kept_[n]; }
  const T& back() const { return kept_.back(); }
  auto begin() const { return kept_.begin(); }
  auto end() const { return kept_.end(); }

  bool operator==(const capped_record&) const = default;

private:
  std::vector<T> kept_;
  uint64_t dropped_ = 0;
};

} // namespace tovrask
