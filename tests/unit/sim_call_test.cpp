// The real magic instruction on a processor without the simulator.
#include <gtest/gtest.h>

#include <cstdint>

// The kernel's own sim_call, built into this test instead of the recording
// seam: on the host CPU xchg %ebx,%ebx is a no-op, so what remains to see
// is the register discipline around it.
#include "output/sim_call.cpp"

namespace {

struct after_call {
  uint32_t eax;
  uint32_t ebx;
};

// Calls sim_call with garbage in EAX and a marker in EBX, as a caller that
// keeps a value in EBX across the call would.
after_call call_with_dirty_registers() {
  uint32_t eax, ebx;
  asm volatile(
      "pushl %%ebx\n\t"
      "pushl $0x22222222\n\t"
      "pushl $0x11111111\n\t"
      "pushl $0x0C3A0002\n\t"
      "movl $0x5eed5eed, %%ebx\n\t"
      "movl $0xdeadbeef, %%eax\n\t"
      "call sim_call\n\t"
      "addl $12, %%esp\n\t"
      "movl %%ebx, %%edi\n\t"
      "popl %%ebx"
      : "=&a"(eax), "=&D"(ebx)
      :
      : "ecx", "edx", "memory");
  return {eax, ebx};
}

TEST(SimCall, ResultIsZeroAndEbxSurvives) {
  const after_call regs = call_with_dirty_registers();
  EXPECT_EQ(regs.eax, 0u);
  EXPECT_EQ(regs.ebx, 0x5eed5eedu);
}

TEST(SimCall, EveryOperationDoesNothingWithoutTheSimulator) {
  for (uint32_t number = 0; number <= 8; ++number)
    EXPECT_EQ(sim_call(SIM_OP_BASE + number, 0xFFFFFFFF, 0xFFFFFFFF), 0u) << number;
  EXPECT_EQ(sim_op_0(), 0u);
  EXPECT_EQ(sim_op_1(), 0u);
}

} // namespace
