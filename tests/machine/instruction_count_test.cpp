// Guest instructions are counted exactly, faulting instructions excluded, emulated ones included; the budget bounds a run.
#include <gtest/gtest.h>

#include <algorithm>

#include "probe.h"
#include "run/instruction_counter.h"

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

// --timeout bounds the whole command: a run given a deadline the command's
// earlier work already spent stops at its first look at the clock, long
// before its own limit or its budget.
TEST(instruction_count, a_deadline_already_spent_ends_the_run_however_long_its_own_limit) {
  using namespace std::chrono;
  const struct {
    const char* name;
    std::optional<steady_clock::duration> deadline_from_now;
    stop_reason reason;
  } rows[] = {
      {"a deadline one second ago", -seconds(1), stop_reason::time_limit},
      {"no deadline: the budget", std::nullopt, stop_reason::instruction_limit},
  };
  for (auto& r : rows) {
    machine_config c = probe::config(probe::runaway, 20'000'000);
    c.time_limit = hours(1);
    if (r.deadline_from_now) c.deadline = steady_clock::now() + *r.deadline_from_now;
    machine m(probe::image(), c);
    const outcome& o = m.run();
    EXPECT_EQ(o.end.reason, r.reason) << r.name;
    if (r.reason == stop_reason::time_limit) {
      EXPECT_LT(o.instructions, 1'000'000u) << r.name;
    }
  }
}

// Code off the image is decoded once per block and kept; a guest that runs
// fresh code for ever (a sled across its memory) would grow the cache
// without end. It starts again when full, and counts stay exact.
TEST(instruction_count, the_cache_of_decoded_blocks_is_capped) {
  physical_memory memory;
  memory.add_bank(0, 1u << 20, "nops");
  auto b = memory.bytes(0, 1u << 20);
  std::fill(b.begin(), b.end(), uint8_t{0x90});
  const std::vector<uint32_t> no_sweep;
  auto code = [&memory](uint32_t a, uint32_t n) {
    auto bytes = memory.bytes(a, n);
    return std::string(bytes.begin(), bytes.end());
  };
  instruction_counter counter(disassembler::shared(), code, no_sweep);
  counter.start(~0ull, std::chrono::steady_clock::time_point::max());
  const uint32_t blocks = 3 * instruction_counter::max_decoded_blocks;
  for (uint32_t n = 0; n < blocks; ++n) {
    ASSERT_EQ(counter.block(n * 4, 8 + n % 5), instruction_counter::verdict::go_on);
    ASSERT_LE(counter.decoded_blocks(), instruction_counter::max_decoded_blocks);
  }
  uint64_t want = 0;
  for (uint32_t n = 0; n < blocks; ++n) want += 8 + n % 5;
  EXPECT_EQ(counter.count(), want) << "one instruction per nop";
}

} // namespace
