// Guest instructions are counted exactly, faulting instructions excluded, emulated ones included; the budget bounds a run.
#include <gtest/gtest.h>

#include "probe.h"

using namespace tovrask;

namespace {

struct row {
  probe::scenario s;
  uint64_t instructions;
};

// Counted by hand from probe.S, the dispatch jump included.
const row rows[] = {
    {probe::count_plain, 4},  // jmp, push, mov, int
    {probe::count_fault, 10}, // jmp, 3 push, mov, int, mov; the store faults; push, mov, int
    {probe::cli_sti, 12},     // jmp, mov, call, jmp, cli, sti, cli, xor, jmp, push, mov, int
};

TEST(instruction_count, is_exact) {
  for (auto& r : rows) {
    machine m(probe::image(), probe::config(r.s));
    EXPECT_EQ(m.run().instructions, r.instructions) << "scenario " << r.s;
  }
}

TEST(instruction_count, budget_ends_a_runaway_guest_with_a_timeout_close_to_the_budget) {
  for (uint64_t budget : {1000u, 50'000u}) {
    machine m(probe::image(), probe::config(probe::runaway, budget));
    const outcome& o = m.run();
    EXPECT_EQ(o.end.reason, stop_reason::instruction_limit);
    EXPECT_GT(o.instructions, budget);
    EXPECT_LE(o.instructions, budget + 2); // one two-instruction block past it
  }
}

} // namespace
