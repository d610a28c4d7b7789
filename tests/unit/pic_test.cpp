// The 8259A driver's port writes, in order.
#include <gtest/gtest.h>

#include "support/seams.h"
#include "x86/pic.h"

namespace {

// Compares the port writes that each 8259A driver call leaves in the seam's event log with literal
// text. For initialisation and acknowledgement the lists are compared whole, so an extra, missing
// or reordered write fails the case, and seam::reset() has to come before each driver call.
TEST(Pic, InitWritesTheTwelveBytesInOrder) {
  seam::reset();
  pic_init();
  EXPECT_EQ(seam::events(), (std::vector<std::string>{
                                "out8 0x20 0x11", "out8 0x21 0x20", "out8 0x21 0x4", "out8 0x21 0x1",
                                "out8 0xa0 0x11", "out8 0xa1 0x28", "out8 0xa1 0x2", "out8 0xa1 0x1",
                                "out8 0x20 0x20", "out8 0xa0 0x20", "out8 0xa1 0x0", "out8 0x21 0x0"}));
}

TEST(Pic, ProgramUsesTheGivenVectorBases) {
  seam::reset();
  pic_program(0x70, 0x78);
  ASSERT_EQ(seam::events().size(), 12u);
  EXPECT_EQ(seam::events()[1], "out8 0x21 0x70");
  EXPECT_EQ(seam::events()[5], "out8 0xa1 0x78");
}

TEST(Pic, Acknowledgements) {
  const struct {
    const char* name;
    void (*ack)();
    std::vector<std::string> writes;
  } cases[] = {
      {"irq 0", [] { pic_ack_irq(0); }, {"out8 0x20 0x60"}},
      {"irq 3", [] { pic_ack_irq(3); }, {"out8 0x20 0x63"}},
      {"irq 7", [] { pic_ack_irq(7); }, {"out8 0x20 0x67"}},
      {"irq 8", [] { pic_ack_irq(8); }, {"out8 0xa0 0x60", "out8 0x20 0x62"}},
      {"irq 10", [] { pic_ack_irq(10); }, {"out8 0xa0 0x62", "out8 0x20 0x62"}},
      {"irq 15", [] { pic_ack_irq(15); }, {"out8 0xa0 0x67", "out8 0x20 0x62"}},
      {"irq 16", [] { pic_ack_irq(16); }, {}},
      {"irq 255", [] { pic_ack_irq(255); }, {}},
      {"master", [] { pic_ack_master(); }, {"out8 0x20 0x20"}},
      {"slave", [] { pic_ack_slave(); }, {"out8 0xa0 0x20", "out8 0x20 0x62"}},
  };
  for (const auto& c : cases) {
    seam::reset();
    c.ack();
    EXPECT_EQ(seam::events(), c.writes) << c.name;
  }
}

} // namespace
