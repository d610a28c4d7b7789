// Host mode with the kernel's own paging: what the machine reads of guest memory (texts at ECX, the IDT)
// goes through the kernel's page tables, at an alias where the physical bytes differ.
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

} // namespace
