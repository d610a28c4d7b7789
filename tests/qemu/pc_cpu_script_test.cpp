// The processor's identity against QEMU's qemu32: what CPUID and the MSRs report, leaf by leaf, before and
// after the kernel turns its APIC off; the script kernel reads the same on both and the reports must agree.
#include <gtest/gtest.h>

#include "pc_script.h"

namespace {

using namespace tovrask::pc_script;

// Every basic and extended leaf qemu32 has, then one past each end, as the firmware leaves the processor.
TEST(pc_cpu_script, cpuid_leaves_agree_with_qemu) {
  script s;
  for (uint32_t leaf : {0u, 1u, 2u, 3u, 4u, 5u, 0x80000000u, 0x80000001u, 0x80000002u, 0x80000003u, 0x80000004u, 0x80000005u})
    s.step(cpuid, leaf);
  auto [pc, qemu] = on_both(s);
  EXPECT_EQ(pc, qemu);
}

// IA32_APIC_BASE written without its enable bit: CPUID's APIC bit goes with the APIC, for good; the base and
// the bit stay as they are after a write that tries to turn it on again.
TEST(pc_cpu_script, cpuid_apic_bit_follows_the_apic_turned_off) {
  script s;
  s.step(cpuid, 1);
  s.step(rdmsr, 0x1B);
  s.step(wrmsr, 0x1B, 0xFEE00000);
  s.step(rdmsr, 0x1B);
  s.step(cpuid, 1);
  s.step(wrmsr, 0x1B, 0xFEE00800);
  s.step(rdmsr, 0x1B);
  s.step(cpuid, 1);
  auto [pc, qemu] = on_both(s);
  EXPECT_EQ(pc, qemu);
}

// The MSRs qemu32 answers RDMSR for, as the firmware leaves them (the TSC aside: it counts); IA32_MISC_ENABLE
// and the SYSENTER MSRs written and read back.
TEST(pc_cpu_script, msrs_at_entry_and_written_agree_with_qemu) {
  script s;
  for (uint32_t m : {0x17u, 0x1Au, 0x2Au, 0x8Bu, 0xFEu, 0x174u, 0x175u, 0x176u, 0x179u, 0x17Au, 0x1A0u, 0x200u, 0x201u, 0x250u, 0x258u,
                     0x277u, 0x2FFu, 0x400u, 0xC0000080u})
    s.step(rdmsr, m);
  for (auto [m, v] : std::initializer_list<std::pair<uint32_t, uint32_t>>{{0x1A0, 0x0}, {0x1A0, 0x81}, {0x174, 0x08}, {0x175, 0x9000}, {0x176, 0x1234}})
    s.step(wrmsr, m, v), s.step(rdmsr, m);
  auto [pc, qemu] = on_both(s);
  EXPECT_EQ(pc, qemu);
}

} // namespace
