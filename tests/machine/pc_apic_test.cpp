// The APICs on the machine alone: a timer storm bounded, what the PC does not model ending the run with a line
// naming the part, the local APIC moved and put back for the next run, and a 486 without one.
#include <gtest/gtest.h>

#include <cstring>

#include "judge/verdict.h"
#include "run/machine.h"
#include "support/loaded_image.h"

using namespace tovrask;

namespace {

const program& pc_kernel(const std::string& name) { return loaded_image(PC_KERNEL_DIR "/" + name + ".elf"); }

// The script kernel's steps (tests/machine/guests/pc_script.S).
enum op : uint32_t { end, outb, inb, outw, inw, outl, inl, spin, read32, write32, sti, cli, inb_unreported, rdmsr, wrmsr };
struct step {
  op o;
  uint32_t a = 0, b = 0;
};
constexpr uint32_t apic = 0xFEE00000, ioregsel = 0xFEC00000, iowin = 0xFEC00010;

machine_config scripted(const std::vector<step>& steps, cpu_model model = cpu_model::qemu32) {
  machine_config c;
  c.mode = boot_mode::host;
  c.cpu = model;
  c.budget = 2'000'000;
  std::vector<uint8_t> body;
  for (const step& s : steps)
    for (uint32_t w : {uint32_t(s.o), s.a, s.b}) body.insert(body.end(), {uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)});
  c.loader.modules.push_back(multiboot::module{body, std::nullopt, std::nullopt, std::nullopt});
  return c;
}

TEST(pc_apic, an_apic_timer_storm_meets_the_budget) {
  machine_config c;
  c.mode = boot_mode::host;
  c.cpu = cpu_model::qemu32;
  c.budget = 200'000;
  machine m(pc_kernel("pc_apic_storm"), c);
  const outcome& o = m.run();
  EXPECT_EQ(o.end.reason, stop_reason::instruction_limit) << o.end.detail;
  EXPECT_EQ(judge(o).verdict, verdict::timeout);
}

// hlt with the timer's every tick held back by TPR: the waits end, and so does the run, as halted.
TEST(pc_apic, hlt_behind_tpr_ends_the_run_as_halted) {
  machine_config c;
  c.mode = boot_mode::host;
  c.cpu = cpu_model::qemu32;
  machine m(pc_kernel("pc_apic_tpr_halt"), c);
  const outcome& o = m.run();
  EXPECT_EQ(o.end.reason, stop_reason::halted) << o.end.detail;
  EXPECT_NE(o.end.detail.find("held back by priority"), std::string::npos) << o.end.detail;
}

TEST(pc_apic, what_the_pc_does_not_model_ends_the_run_naming_the_part) {
  struct row {
    const char* what;
    std::vector<step> steps;
    const char* line;
  };
  const row rows[] = {
      {"an I/O APIC register past the table's", {{write32, ioregsel, 0x05}, {write32, iowin, 1}},
       "the kernel wrote 0x1 to the I/O APIC's register 0x5, which this PC does not model"},
      {"a local APIC register it does not have", {{write32, apic + 0x3F0, 7}},
       "the kernel wrote 0x7 to the local APIC's register at offset 0x3f0, which this PC does not model"},
      {"an INIT IPI", {{write32, apic + 0x300, 0x4500}}, "the kernel sent INIT through the local APIC's ICR (0x4500), which this PC does not model"},
      {"an I/O APIC pin in NMI mode", {{write32, ioregsel, 0x18}, {write32, iowin, 0x400}, {outb, 0x3F9, 0x02}},
       "the I/O APIC's pin 4 delivered NMI (entry 0x400), which this PC does not model"},
      {"the APIC timer in SMI mode", {{write32, apic + 0x3E0, 0xB}, {write32, apic + 0x320, 0x200}, {write32, apic + 0x380, 100}, {spin, 0, 1000}},
       "the local APIC's timer delivered SMI (LVT 0x200), which this PC does not model"},
      {"the local APIC moved over RAM", {{wrmsr, 0x1B, 0x00200900}},
       "the kernel moved the local APIC to 0x200000, over memory or the I/O APIC, which this PC does not model"},
  };
  for (const row& r : rows) {
    machine m(pc_kernel("pc_script"), scripted(r.steps));
    const outcome& o = m.run();
    EXPECT_EQ(o.end.reason, stop_reason::unmapped_access) << r.what << ": " << o.end.detail;
    EXPECT_EQ(o.end.detail, r.line) << r.what;
  }
}

// A sub-dword write to the local APIC: QEMU's APIC drops it; this PC says so rather than guess.
TEST(pc_apic, a_byte_written_to_the_local_apic_ends_the_run) {
  // mov %al, 0xFEE00080 is not a script step: the kernel's own `mov %ecx, (%edx)` writes a dword, so the
  // narrow write is made by a patch of the write step's instruction to `mov %cl, (%edx)`.
  const program& k = pc_kernel("pc_script");
  machine_config c = scripted({{write32, apic + 0x80, 0x20}});
  const uint32_t site = k.image.symbols().address_of("op_write");
  c.patches.push_back(memory_patch{site, {0x88, 0x0A}});
  machine m(k, c);
  const outcome& o = m.run();
  EXPECT_EQ(o.end.reason, stop_reason::unmapped_access) << o.end.detail;
  EXPECT_EQ(o.end.detail, "the kernel wrote 1 bytes to the local APIC at offset 0x80, which this PC does not model "
                          "(its registers are written as whole dwords)");
}

// Moved by IA32_APIC_BASE, the registers answer at the new base and the old page is empty; the next run on
// the same thread (a kept engine) finds the APIC home again.
TEST(pc_apic, the_local_apic_moves_with_its_base_and_is_home_for_the_next_run) {
  {
    machine m(pc_kernel("pc_script"), scripted({{wrmsr, 0x1B, 0xFEF00900}, {rdmsr, 0x1B}, {read32, 0xFEF00030}, {read32, apic + 0x30}}));
    const outcome& o = m.run();
    EXPECT_EQ(o.serial, "00000000fef00900\n00050014\n");
    EXPECT_EQ(o.end.detail, "read from physical 0xfee00030, which no memory backs");
  }
  machine m(pc_kernel("pc_script"), scripted({{rdmsr, 0x1B}, {read32, apic + 0x30}}));
  const outcome& o = m.run();
  EXPECT_EQ(o.end.reason, stop_reason::debug_exit) << o.end.detail;
  EXPECT_EQ(o.serial, "00000000fee00900\n00050014\n");
}

// A 486 has no local APIC (CPUID says so): its page is empty and the 8259A's INTR goes straight in; the
// I/O APIC is the PC's, and still answers.
TEST(pc_apic, a_486_has_no_local_apic) {
  machine m(pc_kernel("pc_script"), scripted({{write32, ioregsel, 1}, {read32, iowin}, {read32, apic + 0x30}}, cpu_model::i486));
  const outcome& o = m.run();
  EXPECT_EQ(o.serial, "00170020\n");
  EXPECT_EQ(o.end.detail, "read from physical 0xfee00030, which no memory backs");
}

} // namespace
