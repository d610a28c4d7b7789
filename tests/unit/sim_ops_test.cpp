// The operation wrappers: each code with its arguments, unused ones zero.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "output/sim.h"
#include "support/seams.h"

namespace {

// Runs the simulator wrappers against a recording seam and compares the operation code, both
// arguments and the text of the one call each makes. A second test sets the seam's result and
// checks that it comes back through sim_op_0 and sim_op_1. Pointers are compared as 32-bit
// numbers, so this conversion keeps the whole address only where pointers are 32 bits wide.
uint32_t address(const char* text) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(text)); }

// Named arrays give the table and the lambdas one and the same address to use; two equal string
// literals need not share one.
const char kernel_name[] = "kernel";
const char log_text[] = "to the log";

TEST(SimOps, EachWrapperPassesItsCodeAndArguments) {
  const struct {
    const char* wrapper;
    void (*call)();
    uint32_t code, first, second;
    std::string text;
  } cases[] = {
      {"sim_op_0", [] { sim_op_0(); }, 0x0C3A0000, 0, 0, ""},
      {"sim_op_1", [] { sim_op_1(); }, 0x0C3A0001, 0, 0, ""},
      {"sim_print", [] { sim_print(log_text); }, 0x0C3A0002, address(log_text), 0, "to the log"},
      {"sim_op_3", [] { sim_op_3(); }, 0x0C3A0003, 0, 0, ""},
      {"sim_op_4", [] { sim_op_4(); }, 0x0C3A0004, 0, 0, ""},
      {"sim_op_5", [] { sim_op_5(0x11111111, 0x22222222); }, 0x0C3A0005, 0x11111111, 0x22222222, ""},
      {"sim_op_6", [] { sim_op_6(0x33333333); }, 0x0C3A0006, 0x33333333, 0, ""},
      {"sim_op_7", [] { sim_op_7(0x44444444, 0xFFFFFFFF); }, 0x0C3A0007, 0x44444444, 0xFFFFFFFF, ""},
      {"sim_announce_name", [] { sim_announce_name(kernel_name); }, 0x0C3A0008, address(kernel_name), 0,
       "kernel"},
  };
  for (const auto& c : cases) {
    seam::reset();
    c.call();
    // The fatal check keeps the index below from reading an empty list.
    ASSERT_EQ(seam::sim_ops().size(), 1u) << c.wrapper;
    const seam::sim_op& op = seam::sim_ops()[0];
    EXPECT_EQ(op.code, c.code) << c.wrapper;
    EXPECT_EQ(op.first, c.first) << c.wrapper;
    EXPECT_EQ(op.second, c.second) << c.wrapper;
    EXPECT_EQ(op.text, c.text) << c.wrapper;
  }
}

TEST(SimOps, ResultOfTheCallComesBack) {
  const struct {
    const char* wrapper;
    uint32_t (*call)();
  } cases[] = {{"sim_op_0", sim_op_0}, {"sim_op_1", sim_op_1}};
  for (const auto& c : cases) {
    seam::reset();
    // A nonzero result tells a wrapper that passes it on from one that returns a constant 0.
    seam::set_sim_result(0xC0FFEE);
    EXPECT_EQ(c.call(), 0xC0FFEEu) << c.wrapper;
  }
}

} // namespace
