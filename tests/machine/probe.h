// The probe guest for the machine's tests: its scenarios, picked by EBX, and a loader shared by the tests.
#pragma once

#include "run/machine.h"
#include "support/loaded_image.h"

namespace probe {

enum scenario : uint32_t {
  sim_ops, long_text, divide, bad_hypercall, panic, runaway, cli_sti, hlt, frame_unwritable, fail_return,
  exit_early, odd_status, unhandled_fault, ud2_delivered, wild_jump, count_plain, count_fault, kernel_test,
  log_full, watch_edges,
};

inline const tovrask::program& image() { return tovrask::loaded_image(PROBE_ELF); }

inline tovrask::machine_config config(scenario s, uint64_t budget = 100'000) {
  tovrask::machine_config c;
  c.frames = s;
  c.budget = budget;
  return c;
}

} // namespace probe
