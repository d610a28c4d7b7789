// What the kernel must do with one boot, worked out from its documented behaviour alone (not from its code):
// how the run ends, test_main's arguments, the allocator's free blocks there, and which bytes it may write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "run/machine.h"

namespace tovrask::fuzz {

// Half-open [first, second) spans, sorted, apart.
using spans = std::vector<std::pair<uint32_t, uint32_t>>;

struct region_expectation {
  uint32_t min, max, flags, priority;
  spans nodes; // the free blocks, ascending
};

struct expectation {
  // The run reaches test_main and ends as a passing run ends in its mode;
  // otherwise it stops in panic with `panic_pattern` (a regular expression).
  bool reaches_test_main = true;
  std::string panic_pattern;

  // At test_main.
  uint32_t info = 0;
  uint32_t argc = 0;
  std::vector<std::string> argv, envp;
  bool envp_null = false; // guest mode passes a null envp, not an empty vector
  std::vector<region_expectation> regions; // in list order

  // Every store must land in one of these.
  spans writable;
  // These bytes must be as the loader left them at the end.
  std::vector<std::pair<uint32_t, std::string>> kept;
};

// A byte of the machine's memory, read by its aligned word: a piece may end
// at the very end of a bank.
uint8_t byte_at(const machine& m, uint32_t address);
uint32_t word_at(const machine& m, uint32_t address);

// From the machine as built, before its first instruction: the record,
// command line and modules are read back from its memory, as the kernel
// will find them.
expectation expect(const machine& m);

} // namespace tovrask::fuzz
