// The processor a kernel gets: its own paging, through which the machine reads guest memory (texts at
// ECX, the IDT) at an alias where the physical bytes differ, and the model chosen, whose instructions run.
#include <gtest/gtest.h>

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

} // namespace
