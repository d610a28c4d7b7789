// The VGA's CRT controller against QEMU's, register by register: the script kernel reads and writes the same on
// both and the reports must agree.
#include <gtest/gtest.h>

#include <random>

#include "pc_script.h"

namespace {

using namespace tovrask::pc_script;

constexpr uint16_t crtc_index = 0x3D4, crtc_data = 0x3D5;

// Every register as the firmware leaves it in text mode, the index register included; then one past them, and
// writes to the locked ones.
TEST(pc_vga_script, crtc_registers_at_entry_agree_with_qemu) {
  script s;
  s.step(inb, crtc_index);
  for (uint32_t r = 0; r < 0x1A; ++r) s.step(outb, crtc_index, r), s.step(inb, crtc_data);
  for (uint32_t r : {0x40u, 0xFFu}) s.step(outb, crtc_index, r), s.step(inb, crtc_data), s.step(inb, crtc_index);
  // Under the firmware's lock (CR11 bit 7) CR0 keeps its value and CR7 takes only bit 4.
  for (uint32_t r : {0x00u, 0x07u}) s.step(outb, crtc_index, r), s.step(outb, crtc_data, 0x00), s.step(inb, crtc_data);
  auto [pc, qemu] = on_both(s);
  EXPECT_EQ(pc, qemu);
}

// Writes at random over the registers, the cursor's and CR0-CR7 under CR11's write protection among them, by
// byte and by word (index then data), each read back by byte or by word.
TEST(pc_vga_script, crtc_registers_written_at_random_agree_with_qemu) {
  for (unsigned seed : {1u, 2u, 3u}) {
    std::mt19937 g(seed);
    auto any = [&](unsigned n) { return unsigned(g() % n); };
    script s;
    for (int i = 0; i < 200; ++i) {
      const uint32_t r = any(4) ? 0x0A + any(6) : any(3) ? any(0x19) : any(0x100);
      const uint32_t v = r == 0x11 && any(2) ? (g() & 0x7F) : g() & 0xFF; // CR0-CR7 unlocked now and then
      switch (any(4)) {
      case 0: s.step(outb, crtc_index, r), s.step(outb, crtc_data, v); break;
      case 1: s.step(outw, crtc_index, r | v << 8); break;
      case 2: s.step(outb, crtc_index, r), s.step(inb, crtc_data); break;
      default: s.step(outb, crtc_index, r), s.step(inw, crtc_index);
      }
    }
    auto [pc, qemu] = on_both(s);
    EXPECT_EQ(pc, qemu) << "seed " << seed;
  }
}

// The cursor the run reports, for the screenshot, is where and as the controller's registers put it at the end:
// the firmware's, then one moved by word writes with the display's start address moved too, then one turned off.
TEST(pc_vga_script, the_run_reports_the_cursor_the_registers_place) {
  using tovrask::text_cursor;
  EXPECT_EQ(on_machine(script{}).devices->cursor, (text_cursor{0x280, 13, 14, false}));
  script s;
  for (uint32_t w : {0x070Eu, 0xD00Fu, 0x000Cu, 0x500Du, 0x200Au, 0x0F0Bu}) s.step(outw, crtc_index, w);
  EXPECT_EQ(on_machine(s).devices->cursor, (text_cursor{0x07D0 - 0x50, 0, 15, true}));
}

} // namespace
