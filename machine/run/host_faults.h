// The host-mode fault cases: a few bytes patched into the real image so that one processor event meets the
// kernel's IDT, run one after another in one process (and, by the same patches, on QEMU).
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "run/machine.h"
#include "judge/verdict.h"

namespace tovrask {

struct host_fault {
  std::string_view name;
  std::string_view patch; // WHERE=HEX for parse_patch; empty: the image as it is
  std::string_view what;  // the event, for people
  verdict expected;       // what a correct image and machine give
};

// none, breakpoint, invalid-opcode, x87, general-protection, divide-error,
// no-double-fault-gate, test-main-returns.
std::span<const host_fault> host_faults();

struct host_fault_row {
  const host_fault* fault;
  outcome result;
  judgement judged;
  bool as_expected;
};

// Runs every case in host mode on `base` (its mode and patches replaced).
std::vector<host_fault_row> host_fault_matrix(const program& image, machine_config base);

} // namespace tovrask
