// The processor a kernel gets: its own paging, through which the machine reads guest memory (texts at
// ECX, the IDT) at an alias where the physical bytes differ; the model chosen, whose instructions run;
// delivery from ring 3 to ring 0 on the TSS's stack, a gate ring 3 may not use, and iret back.
#include <gtest/gtest.h>

#include <cstdio>

#include "run/machine.h"
#include "support/loaded_image.h"

using namespace tovrask;

namespace {

TEST(pc_paging, texts_and_the_idt_are_read_through_the_kernels_tables) {
  machine_config c;
  c.mode = boot_mode::host;
  machine m(loaded_image(PC_KERNEL_DIR "/pc_paging.elf"), c);
  const outcome& o = m.run();
  EXPECT_EQ(o.end.where, "done") << o.end.detail;
  EXPECT_EQ(o.log, std::vector<std::string>{"read through the page tables"});
  const idt_event* d = nullptr;
  for (auto& e : o.trace)
    if (auto* i = std::get_if<idt_event>(&e.detail)) d = i;
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->delivered, 0x80u);
  EXPECT_EQ(d->handler, m.symbol("h80")) << "the gate as the alias of the IDT holds it";
  EXPECT_EQ(m.read32(m.symbol("traps")), 1u);
  EXPECT_EQ(m.read_memory(m.symbol("copied"), 16), "sixteen bytes...") << "a string copy with paging on";
}

std::string hex8(uint32_t v) {
  char b[12];
  std::snprintf(b, sizeof b, "%08x", v);
  return b;
}

// Ring 0's stores as CR0.WP and both levels of the tables allow them: the
// frame the machine pushes, and the string stores it carries out itself in
// large steps, each held to the rights of every page it reaches.
TEST(pc_paging, ring_0_stores_follow_cr0_wp_and_both_levels_rights) {
  machine_config c;
  c.mode = boot_mode::host;
  machine m(loaded_image(PC_KERNEL_DIR "/pc_wp.elf"), c);
  const outcome& o = m.run();
  ASSERT_EQ(o.end.reason, stop_reason::debug_exit) << o.end.detail;
  const uint32_t ro = m.symbol("ro_page"), target = m.symbol("target");
  const std::string want =
      "WP clear, a frame on a read-only page: 00000001 " + hex8(m.symbol("s_int80") + 2) + "\n" +
      // #PF, P and W/R, nothing stored
      "WP set, a read-only directory entry: 00000001 " + hex8(target + 0x400000) + " 00000003 00000010 00000000\n" +
      // the 0x80 bytes below the page stored, then #PF at its first byte
      "WP set, on into a read-only page: 00000001 " + hex8(ro) + " 00000003 00000080 000000bb 00000000\n";
  EXPECT_EQ(o.serial, want);
}

struct model_row {
  cpu_model model;
  uint32_t rdtsc, cr4, cmpxchg8b, cmov; // 1: it ran; 0: #UD
};

TEST(pc_cpu, each_model_runs_its_own_instructions_and_no_later_ones) {
  const model_row rows[] = {
      {cpu_model::i486, 0, 0, 0, 0},
      {cpu_model::pentium, 1, 1, 1, 0},
      {cpu_model::pentium2, 1, 1, 1, 1},
      {cpu_model::qemu32, 1, 1, 1, 1},
  };
  for (const model_row& r : rows) {
    machine_config c;
    c.mode = boot_mode::host;
    c.cpu = r.model;
    machine m(loaded_image(PC_KERNEL_DIR "/pc_cpu.elf"), c);
    const outcome& o = m.run();
    std::string name(name_of(r.model));
    ASSERT_EQ(o.end.where, "done") << name << ": " << o.end.detail;
    EXPECT_EQ(m.read32(m.symbol("ran_rdtsc")), r.rdtsc) << name;
    EXPECT_EQ(m.read32(m.symbol("ran_cr4")), r.cr4) << name;
    EXPECT_EQ(m.read32(m.symbol("ran_cmpxchg8b")), r.cmpxchg8b) << name;
    EXPECT_EQ(m.read32(m.symbol("ran_cmov")), r.cmov) << name;
  }
  EXPECT_EQ(cpu_model_named("pentium3"), cpu_model::pentium3);
  EXPECT_FALSE(cpu_model_named("z80"));
}

TEST(pc_rings, ring_3_reaches_ring_0_on_the_tss_stack_and_returns_with_iret) {
  machine_config c;
  c.mode = boot_mode::host;
  machine m(loaded_image(PC_KERNEL_DIR "/pc_ring3.elf"), c);
  const outcome& o = m.run();
  ASSERT_EQ(o.end.reason, stop_reason::debug_exit) << o.end.detail;
  auto sym = [&](const char* s) { return m.symbol(s); };
  // int 0x80 from ring 3: EIP, CS, EFLAGS, then the old ESP and SS, on ring 0's stack.
  const uint32_t frame[] = {sym("s_int81"), 0x1B, 0x202, sym("ustack_top"), 0x23};
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(m.read32(sym("frame") + 4 * i), frame[i]) << "word " << i;
  EXPECT_EQ(m.read32(sym("h80_esp")), uint32_t(-20)) << "ESP0 from the TSS, less the frame";
  EXPECT_EQ(m.read32(sym("h80_cs")) & 0xFFFF, 0x08u) << "CPL 0";
  EXPECT_EQ(m.read32(sym("h80_ss")) & 0xFFFF, 0x10u) << "SS0 from the TSS";
  EXPECT_EQ(m.read32(sym("gp_error")), 0x81u * 8 + 2) << "int 0x81 through a DPL 0 gate: #GP naming the gate";
  EXPECT_EQ(m.read32(sym("user_steps")), 1u) << "iret went back to ring 3, which ran on";
  std::vector<const idt_event*> d;
  for (auto& e : o.trace)
    if (auto* i = std::get_if<idt_event>(&e.detail)) d.push_back(i);
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[1]->history, "int 0x81 -> #GP");
  EXPECT_EQ(d[1]->frame.size(), 6u) << "the error code, EIP, CS, EFLAGS, ESP, SS";
}

} // namespace
