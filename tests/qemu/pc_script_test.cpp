// The PC's firmware state and CMOS clock against QEMU's, register by register: one kernel plays a script of
// port and memory accesses from its module on both and reports every value it reads; the reports must agree.
#include <gtest/gtest.h>

#include <iomanip>
#include <random>
#include <sstream>

#include "pc_script.h"

namespace {

using namespace tovrask::pc_script;

// What the firmware leaves below 1 MiB and in CMOS RAM, at sizes of RAM on both sides of the CMOS fields'
// limits (15 MiB of extended memory, 64 MiB). The BIOS data area's tick count (0x46C) is not compared: QEMU's
// firmware counts the ticks of its own boot.
TEST(pc_script, bios_data_area_ebda_and_cmos_ram_as_qemu_leaves_them) {
  for (unsigned mib : {16u, 64u, 128u, 1024u}) {
    script s;
    for (uint32_t a = 0x400; a < 0x500; a += 4)
      if (a != 0x46C) s.step(read32, a);
    s.step(read32, 0x9FC00);
    for (uint8_t r = 0x0D; r < 0x80; ++r) s.cmos_read(r);
    s.step(inb, 0x70); // the index port reads nothing back
    auto [pc, qemu] = on_both(s, mib);
    EXPECT_EQ(pc, qemu) << mib << " MiB";
  }
}

// The 8254's channels 1 and 2 as QEMU's reset leaves them (its firmware programs only channel 0, which this PC
// does not take over): read-back status of both at entry and of channel 2 past half its period, counting with
// its gate low; then with its gate raised through port 0x61, then in mode 0 with a count. The output bit (7) is
// left out: it depends on each run's phase (QEMU's channels count from its reset, the PC's from the kernel's
// entry), and QEMU's time from its reset to the entry varies with the host's load even under -icount (seen
// half a period apart in a loaded run).
TEST(pc_script, timer_channels_1_and_2_at_entry_agree_with_qemu) {
  script s;
  s.step(outb, 0x43, 0xE4), s.step(inb, 0x41); // channel 1's status
  s.step(outb, 0x43, 0xE8), s.step(inb, 0x42); // channel 2's status
  s.step(spin, 0, 40000);                       // past half of a 65536 count: channel 2's output low
  s.step(outb, 0x43, 0xE8), s.step(inb, 0x42);
  s.step(outb, 0x61, 0x01);
  s.step(outb, 0x43, 0xE8), s.step(inb, 0x42);
  // Mode 0 and its count (NULL COUNT between the two, which QEMU does not show, is not read).
  s.step(outb, 0x43, 0xB0), s.step(outb, 0x42, 0x00), s.step(outb, 0x42, 0x10), s.step(outb, 0x43, 0xE8), s.step(inb, 0x42);
  auto [pc, qemu] = on_both(s);
  EXPECT_EQ(masked(pc, 0x7F), masked(qemu, 0x7F));
}

// What QEMU's firmware leaves in the 8259As and the 8254 for a multiboot kernel, which this PC does not take over
// (the kernel finds both unprogrammed): the interrupt masks, IRR and ISR of each 8259A and channel 0's read-back
// status, read at entry on both.
TEST(pc_script, interrupt_controllers_and_timer_at_entry_as_each_leaves_them) {
  script s;
  s.step(inb, 0x21), s.step(inb, 0xA1);                        // the masks
  s.step(outb, 0x20, 0x0A), s.step(inb, 0x20);                 // the master's IRR
  s.step(outb, 0x20, 0x0B), s.step(inb, 0x20);                 // and ISR
  s.step(outb, 0xA0, 0x0A), s.step(inb, 0xA0);                 // the slave's IRR
  s.step(outb, 0xA0, 0x0B), s.step(inb, 0xA0);                 // and ISR
  s.step(outb, 0x43, 0xE2), s.step(inb, 0x40);                 // channel 0's status
  auto [pc, qemu] = on_both(s);
  auto lines = [](std::initializer_list<uint32_t> v) {
    std::string out;
    for (uint32_t x : v) out += (std::ostringstream() << std::hex << std::setw(8) << std::setfill('0') << x).str() + "\n";
    return out;
  };
  // QEMU: masks 0xB8 and 0x8E, COM1's line waiting in the master's IRR, channel 0 in mode 2 (18.2 Hz).
  EXPECT_EQ(qemu, lines({0xB8, 0x8E, 0x10, 0, 0, 0, 0x34}));
  // The PC: the 8259As as reset leaves them, channel 0 never programmed.
  EXPECT_EQ(pc, lines({0, 0, 0, 0, 0, 0, 0x70}));
}

// The clock's registers while SET holds it, at random: time and alarm bytes, data mode and 12/24-hour form,
// the divider and rate, CMOS RAM; then the clock started from what was written and read at once.
TEST(pc_script, cmos_clock_registers_at_random_agree_with_qemu) {
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    std::mt19937 g(seed);
    auto any = [&](unsigned n) { return unsigned(g() % n); };
    script s;
    s.cmos_write(0x0B, 0x82);
    s.step(outb, 0x70, 0x0C), s.step(inb_unreported, 0x71); // UF from before SET: when the update fell differs
    for (uint8_t r : {0x00, 0x02, 0x04}) s.cmos_write(r, 0); // the seconds held: QEMU's firmware took some
    for (int i = 0; i < 120; ++i) {
      const uint8_t time_regs[] = {0x00, 0x02, 0x04, 0x06, 0x07, 0x08, 0x09, 0x01, 0x03, 0x05};
      switch (any(6)) {
      case 0: s.cmos_write(0x0B, uint8_t(0x80 | any(2) << 2 | any(2) << 1 | any(2))); break;
      case 1: s.cmos_write(time_regs[any(10)], uint8_t(any(0x100))); break;
      case 2: s.cmos_write(0x0A, uint8_t(0x20 | any(16))); break;
      case 3: s.cmos_write(uint8_t(0x0E + any(0x72)), uint8_t(any(0x100))); break;
      default: {
        const uint8_t r = any(3) ? time_regs[any(10)] : uint8_t(0x0A + any(0x76));
        s.cmos_read(r);
      }
      }
    }
    // Started from valid BCD bytes in 24-hour form, read before the next update.
    const std::pair<uint8_t, uint8_t> time[] = {{0x0B, 0x82}, {0x00, 0x17}, {0x02, 0x42}, {0x04, 0x21}, {0x07, 0x29}, {0x08, 0x02}, {0x09, 0x24}};
    for (auto [r, v] : time) s.cmos_write(r, v);
    s.cmos_write(0x0B, 0x02);
    for (uint8_t r : {0x00, 0x02, 0x04, 0x06, 0x07, 0x08, 0x09}) s.cmos_read(r);
    auto [pc, qemu] = on_both(s);
    EXPECT_EQ(pc, qemu) << "seed " << seed;
  }
}

// The clock in time: a time past its fields' ranges taken as mktime takes it; UF without UIE; the alarm with
// every field "don't care"; the periodic interrupt at 2 Hz through both 8259As as IRQ 8 (vector 0x28), once,
// since no EOI follows; IRQF dropped with PIE; SET clearing UIE.
TEST(pc_script, cmos_clock_updates_and_interrupts_agree_with_qemu) {
  script s;
  s.cmos_write(0x0B, 0x82);
  for (auto [r, v] : std::initializer_list<std::pair<uint8_t, uint8_t>>{{0x00, 0x75}, {0x02, 0x59}, {0x04, 0x23}, {0x07, 0x31}, {0x08, 0x12}, {0x09, 0x99}})
    s.cmos_write(r, v);
  s.cmos_write(0x0B, 0x02);
  for (uint8_t r : {0x00, 0x02, 0x04, 0x06, 0x07, 0x08, 0x09}) s.cmos_read(r);
  s.wait(1.3);
  s.cmos_read(0x0C);
  s.cmos_write(0x01, 0xC0), s.cmos_write(0x03, 0xC0), s.cmos_write(0x05, 0xC0);
  s.wait(1.3);
  s.cmos_read(0x0C);
  for (auto [port, v] : std::initializer_list<std::pair<uint16_t, uint8_t>>{
           {0x20, 0x11}, {0xA0, 0x11}, {0x21, 0x20}, {0xA1, 0x28}, {0x21, 0x04}, {0xA1, 0x02}, {0x21, 0x01}, {0xA1, 0x01}, {0x21, 0xFB}, {0xA1, 0xFE}})
    s.step(outb, port, v);
  s.cmos_write(0x0A, 0x2F);
  s.cmos_write(0x0B, 0x42);
  s.step(sti);
  s.wait(0.7);
  s.step(cli);
  s.cmos_read(0x0C);
  s.cmos_read(0x0C);
  // PF at 1024 Hz with IF clear, then PIE cleared: IRQF follows the enables as they now stand.
  s.cmos_write(0x0A, 0x26);
  s.cmos_write(0x0B, 0x42);
  s.wait(0.005);
  s.cmos_write(0x0B, 0x02);
  s.cmos_read(0x0C);
  s.cmos_write(0x0B, 0x92);
  s.cmos_read(0x0B);
  auto [pc, qemu] = on_both(s);
  EXPECT_EQ(pc, qemu);
}

// The keyboard controller's interrupts: a byte put in its buffer raises IRQ 1 (vector 0x21) once the 8259A
// lets it through, a mouse byte IRQ 12 (vector 0x2C) once the command byte enables it; neither is
// acknowledged, so each comes once.
TEST(pc_script, keyboard_controller_interrupts_agree_with_qemu) {
  script s;
  for (auto [port, v] : std::initializer_list<std::pair<uint16_t, uint8_t>>{
           {0x20, 0x11}, {0xA0, 0x11}, {0x21, 0x20}, {0xA1, 0x28}, {0x21, 0x04}, {0xA1, 0x02}, {0x21, 0x01}, {0xA1, 0x01}, {0x21, 0xF9}, {0xA1, 0xEF}})
    s.step(outb, port, v);
  s.step(sti);
  s.step(outb, 0x64, 0xD2), s.step(outb, 0x60, 0x42);
  s.step(inb, 0x64), s.step(inb, 0x60);
  s.step(outb, 0x64, 0xD2), s.step(outb, 0x60, 0x43); // IRQ 1 still in service
  s.step(inb, 0x60);
  s.step(outb, 0x64, 0x60), s.step(outb, 0x60, 0x63); // the mouse's interrupt enabled
  s.step(outb, 0x64, 0xD3), s.step(outb, 0x60, 0x44);
  s.step(inb, 0x64), s.step(inb, 0x60);
  s.step(cli);
  auto [pc, qemu] = on_both(s);
  EXPECT_EQ(pc, qemu);
}

// The keyboard controller at random: its commands, bytes for either device put in its output buffer, the
// keyboard's and the mouse's own commands with their arguments, the command byte (translation, the devices
// disabled) rewritten; every read of the status and the data port. No interrupts: IF stays clear.
TEST(pc_script, keyboard_controller_at_random_agrees_with_qemu) {
  for (unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
    std::mt19937 g(seed);
    auto any = [&](unsigned n) { return unsigned(g() % n); };
    auto pick = [&](std::initializer_list<uint8_t> l) { return l.begin()[any(unsigned(l.size()))]; };
    script s;
    auto command = [&](uint8_t c) { s.step(outb, 0x64, c); };
    auto data = [&](uint8_t v) { s.step(outb, 0x60, v); };
    for (int i = 0; i < 150; ++i) {
      switch (any(8)) {
      case 0: command(pick({0x20, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAD, 0xAE, 0xC0, 0xD0, 0x77})); break;
      case 1: command(0x60), data(uint8_t(any(0x100) & ~0x03)); break; // no interrupts
      case 2: command(pick({0xD2, 0xD3})), data(uint8_t(any(0x100))); break;
      case 3: command(0xD4), data(pick({0xE6, 0xE7, 0xE8, 0xEA, 0xF0, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xFF, 0x12, 0x40})); break;
      case 4: data(pick({0xED, 0xEE, 0xF0, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xFF, 0x12, 0x00, 0x01, 0x02, 0x03})); break;
      default: s.step(inb, any(2) ? 0x60 : 0x64);
      }
    }
    auto [pc, qemu] = on_both(s);
    EXPECT_EQ(pc, qemu) << "seed " << seed;
  }
}

} // namespace
