// A point in time that bounds every wait on QEMU.
#pragma once

#include <algorithm>
#include <chrono>

#include "termination.h"

namespace tovrask::qemu {

using steady = std::chrono::steady_clock;

class deadline {
public:
  explicit deadline(steady::time_point at) : at_(at) {}
  static deadline after(std::chrono::duration<double> span) {
    return deadline(steady::now() + std::chrono::duration_cast<steady::duration>(span));
  }

  steady::time_point at() const { return at_; }
  // A termination signal (termination.h) passes every deadline at once.
  bool passed() const { return termination_signal() != 0 || steady::now() >= at_; }
  // Milliseconds left, rounded up, for poll(); 0 once passed.
  int poll_ms() const {
    if (termination_signal() != 0) return 0;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(at_ - steady::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
  }
  // The earlier of this and other.
  deadline min(deadline other) const { return deadline(std::min(at_, other.at_)); }

private:
  steady::time_point at_;
};

}  // namespace tovrask::qemu
