// One thread for the process that stops an engine whose run has gone past its deadline, whatever the guest is doing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "core/cpu.h"

namespace tovrask {

// The instruction counter reads the clock between blocks, but one block can
// run for seconds (a string instruction over a gigabyte, code that the guest
// keeps rewriting), and the engine only looks up between blocks. The
// watchdog, on a thread of its own, interrupts the engine at the deadline.
class watchdog_guard {
public:
  // Until destroyed: at `deadline`, `expired` is set and `processor` interrupted.
  watchdog_guard(cpu& processor, std::atomic<bool>& expired, std::chrono::steady_clock::time_point deadline);
  ~watchdog_guard();
  watchdog_guard(const watchdog_guard&) = delete;
  watchdog_guard& operator=(const watchdog_guard&) = delete;

private:
  uint64_t id_;
};

} // namespace tovrask
