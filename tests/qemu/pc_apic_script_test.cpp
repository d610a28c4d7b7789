// The local APIC and the I/O APIC against QEMU's, register by register and in time: the script kernel plays the
// same accesses on both and reports every value it reads and every interrupt it takes; the reports must agree.
#include <gtest/gtest.h>

#include <random>

#include "pc_script.h"

namespace {

using namespace tovrask::pc_script;

// The local APIC's and the I/O APIC's registers as the firmware leaves them to a multiboot kernel: every
// register of the APIC's page the PC models, then each of the I/O APIC's.
TEST(pc_apic_script, apic_and_io_apic_registers_at_entry_agree_with_qemu) {
  script s;
  for (uint32_t r : {0x20u, 0x30u, 0x80u, 0x90u, 0xA0u, 0xB0u, 0xD0u, 0xE0u, 0xF0u, 0x280u, 0x300u, 0x310u, 0x320u, 0x330u, 0x340u,
                     0x350u, 0x360u, 0x370u, 0x380u, 0x3E0u})
    s.step(read32, 0xFEE00000 + r);
  for (uint32_t r = 0x100; r < 0x280; r += 0x10) s.step(read32, 0xFEE00000 + r);
  for (uint32_t r : {0x00u, 0x01u, 0x02u, 0x03u, 0x0Fu})
    s.step(write32, 0xFEC00000, r), s.step(read32, 0xFEC00010);
  for (uint32_t r = 0x10; r < 0x42; ++r) s.step(write32, 0xFEC00000, r), s.step(read32, 0xFEC00010);
  s.step(read32, 0xFEC00000);
  auto [pc, qemu] = on_both(s);
  EXPECT_EQ(pc, qemu);
}

// The local APIC's registers written at random and read back: ID, TPR, LDR, DFR, SVR, ICR high, the LVT (its
// timer entry kept masked), the timer's initial count and divider, EOI with nothing in service, and writes to
// the read-only ones. The current count is read only while no count runs; last, a read of a register the APIC
// lacks, and ESR before and after it.
TEST(pc_apic_script, apic_registers_at_random_agree_with_qemu) {
  constexpr uint32_t apic = 0xFEE00000;
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    std::mt19937 g(seed);
    auto any = [&](unsigned n) { return unsigned(g() % n); };
    const uint32_t writable[] = {0x20, 0x80, 0xD0, 0xE0, 0xF0, 0x310, 0x320, 0x330, 0x340, 0x350, 0x360, 0x370, 0x380, 0x3E0, 0xB0,
                                 0x30, 0x90, 0xA0, 0x100, 0x180, 0x200, 0x280, 0x390};
    const uint32_t readable[] = {0x20, 0x30, 0x80, 0x90, 0xA0, 0xB0, 0xD0, 0xE0, 0xF0, 0x100, 0x170, 0x180, 0x200, 0x280, 0x300, 0x310,
                                 0x320, 0x330, 0x340, 0x350, 0x360, 0x370, 0x380, 0x3E0};
    script s;
    s.step(write32, apic + 0x380, 0);
    for (int i = 0; i < 150; ++i) {
      if (any(2)) {
        const uint32_t r = writable[any(std::size(writable))];
        uint32_t v = g();
        if (r == 0x320 || r == 0x350 || r == 0x360) v |= 0x10000; // masked: no interrupt from them
        if (r == 0x380) s.step(write32, apic + 0x320, 0x10000);
        s.step(write32, apic + r, v);
        if (r == 0x380) s.step(write32, apic + 0x380, 0); // the count stopped again
      } else {
        s.step(read32, apic + readable[any(std::size(readable))]);
      }
    }
    s.step(read32, apic + 0x390);
    s.step(read32, apic + 0x280), s.step(read32, apic + 0x3F0), s.step(read32, apic + 0x280); // a register it lacks: ESR
    auto [pc, qemu] = on_both(s);
    EXPECT_EQ(pc, qemu) << "seed " << seed;
  }
}

// The I/O APIC's index and window at random: IOREGSEL, the ID, version and arbitration registers, both halves of
// every redirection entry (masked, since no line is raised), reads of registers it does not have.
TEST(pc_apic_script, io_apic_registers_at_random_agree_with_qemu) {
  for (unsigned seed : {1u, 2u, 3u}) {
    std::mt19937 g(seed);
    auto any = [&](unsigned n) { return unsigned(g() % n); };
    script s;
    for (int i = 0; i < 200; ++i) {
      const uint32_t r = any(4) ? 0x10 + any(48) : any(3);
      s.step(write32, 0xFEC00000, r | (any(4) ? 0 : g() & 0xFFFFFF00u));
      if (any(2)) s.step(write32, 0xFEC00010, g() | ((r >= 0x10 && !(r & 1)) ? 0x10000 : 0));
      else s.step(read32, 0xFEC00010);
      if (!any(8)) s.step(read32, 0xFEC00000);
      if (!any(8)) s.step(write32, 0xFEC00000, 0x03 + any(13)), s.step(read32, 0xFEC00010);
    }
    auto [pc, qemu] = on_both(s);
    EXPECT_EQ(pc, qemu) << "seed " << seed;
  }
}

// The APIC's interrupts in order of priority: self-IPIs taken at once, one of a lower class held in IRR behind one
// in service until its EOI, a higher one nesting; TPR holding back a class and letting it go; PPR, ISR and IRR
// read between.
TEST(pc_apic_script, apic_self_ipi_eoi_and_tpr_agree_with_qemu) {
  constexpr uint32_t apic = 0xFEE00000, icr = apic + 0x300, eoi = apic + 0xB0, tpr = apic + 0x80;
  script s;
  s.step(write32, apic + 0x350, 0x10000); // the 8259A's LINT0 masked: only the APIC interrupts
  s.step(sti);
  s.step(write32, icr, 0x40000 | 0x61);
  s.step(read32, apic + 0xA0), s.step(read32, apic + 0x130);
  s.step(write32, icr, 0x40000 | 0x52); // a lower class waits behind 0x61
  s.step(read32, apic + 0x220);
  s.step(write32, icr, 0x40000 | 0x93); // a higher one nests
  s.step(read32, apic + 0xA0), s.step(read32, apic + 0x140);
  s.step(write32, eoi, 0), s.step(read32, apic + 0xA0);
  s.step(write32, eoi, 0); // 0x61 done: 0x52 comes in
  s.step(read32, apic + 0xA0), s.step(write32, eoi, 0), s.step(read32, apic + 0xA0);
  s.step(write32, tpr, 0x70);
  s.step(write32, icr, 0x40000 | 0x65), s.step(write32, icr, 0x40000 | 0x75); // both held back by TPR
  s.step(read32, apic + 0xA0), s.step(read32, apic + 0x230);
  s.step(write32, tpr, 0x60); // 0x75 goes
  s.step(write32, eoi, 0);
  s.step(write32, tpr, 0); // then 0x65
  s.step(write32, eoi, 0);
  s.step(write32, icr, 0x80000 | 0x44); // all including self
  s.step(write32, apic + 0x310, 0), s.step(write32, icr, 0x45); // to APIC ID 0, physical
  s.step(write32, eoi, 0), s.step(write32, eoi, 0);
  s.step(write32, apic + 0xF0, 0xFF); // software-disabled: nothing is delivered
  s.step(write32, icr, 0x40000 | 0x66), s.step(read32, apic + 0x230);
  s.step(cli);
  auto [pc, qemu] = on_both(s);
  EXPECT_EQ(pc, qemu);
}

// The APIC timer in both modes at divide-by-1: a one-shot count delivers once however long one waits, its
// current count then 0; a periodic one delivers again after each EOI, each time, and stops when masked.
// Periods are far shorter than the waits, so the count of interrupts is the same on both clocks.
TEST(pc_apic_script, apic_timer_one_shot_and_periodic_agree_with_qemu) {
  constexpr uint32_t apic = 0xFEE00000, lvt = apic + 0x320, initial = apic + 0x380, eoi = apic + 0xB0;
  script s;
  s.step(write32, apic + 0x350, 0x10000);
  s.step(write32, apic + 0x3E0, 0xB);
  s.step(read32, apic + 0x3E0);
  s.step(write32, lvt, 0x40);
  s.step(write32, initial, 200000); // 200 us
  s.step(sti), s.wait(0.01), s.step(cli);
  s.step(read32, apic + 0x390), s.step(write32, eoi, 0);
  s.step(sti), s.wait(0.01), s.step(cli); // one-shot: no more
  s.step(write32, lvt, 0x20041);
  s.step(write32, initial, 100000); // 100 us periods
  for (int i = 0; i < 5; ++i) s.step(sti), s.wait(0.002), s.step(cli), s.step(write32, eoi, 0);
  s.step(write32, lvt, 0x30041);
  s.step(sti), s.wait(0.005), s.step(cli), s.step(write32, eoi, 0); // what waited in IRR, then nothing
  s.step(sti), s.wait(0.005), s.step(cli);
  s.step(write32, apic + 0x3E0, 0x3); // divide by 16
  s.step(read32, apic + 0x3E0);
  s.step(write32, lvt, 0x42);
  s.step(write32, initial, 10000); // 160 us
  s.step(sti), s.wait(0.01), s.step(cli);
  s.step(read32, apic + 0x390), s.step(write32, eoi, 0);
  s.step(write32, initial, 0);
  s.step(read32, apic + 0x380), s.step(read32, apic + 0x390);
  auto [pc, qemu] = on_both(s);
  EXPECT_EQ(pc, qemu);
}

// The I/O APIC routing the 8254 (IRQ 0, on pin 2) and COM1 (IRQ 4, pin 4) while the 8259As also take IRQ 0
// through LINT0: the 8259A's vector first, then the APIC's; LINT0 masked, only the APIC's; the pin masked, only
// the tick that waited in IRR behind the one in service.
TEST(pc_apic_script, io_apic_routes_the_8254_and_com1_as_qemu_does) {
  constexpr uint32_t apic = 0xFEE00000, eoi = apic + 0xB0, ioregsel = 0xFEC00000, iowin = 0xFEC00010;
  script s;
  for (auto [port, v] : std::initializer_list<std::pair<uint16_t, uint8_t>>{
           {0x20, 0x11}, {0xA0, 0x11}, {0x21, 0x20}, {0xA1, 0x28}, {0x21, 0x04}, {0xA1, 0x02}, {0x21, 0x01}, {0xA1, 0x01}, {0x21, 0xFE}, {0xA1, 0xFF}})
    s.step(outb, port, v);
  s.step(write32, ioregsel, 0x14), s.step(write32, iowin, 0x50); // pin 2: vector 0x50, fixed, edge, to APIC 0
  s.step(write32, ioregsel, 0x15), s.step(write32, iowin, 0);
  s.step(write32, ioregsel, 0x14), s.step(read32, iowin);
  s.step(outb, 0x43, 0x34), s.step(outb, 0x40, 0xA9), s.step(outb, 0x40, 0x04); // 1 kHz
  s.step(sti), s.wait(0.005), s.step(cli);
  s.step(outb, 0x20, 0x20), s.step(write32, eoi, 0);
  s.step(write32, apic + 0x350, 0x10000);
  s.step(sti), s.wait(0.005), s.step(cli);
  s.step(write32, eoi, 0);
  s.step(write32, ioregsel, 0x14), s.step(write32, iowin, 0x10050);
  s.step(sti), s.wait(0.005), s.step(cli);
  s.step(write32, eoi, 0);
  s.step(sti), s.wait(0.005), s.step(cli); // what waited in IRR, then nothing
  s.step(read32, apic + 0x220); // IRR of 0x40-0x5F: nothing waits
  s.step(outb, 0x43, 0x30); // the 8254 stopped
  s.step(write32, ioregsel, 0x18), s.step(write32, iowin, 0x64);
  s.step(write32, ioregsel, 0x19), s.step(write32, iowin, 0);
  s.step(sti);
  s.step(outb, 0x3F9, 0x02); // THR empty: IRQ 4
  s.step(cli);
  s.step(outb, 0x3F9, 0x00);
  s.step(write32, eoi, 0);
  auto [pc, qemu] = on_both(s);
  EXPECT_EQ(pc, qemu);
}

// IA32_APIC_BASE as the firmware leaves it (the base, BSP and enable bits), written with another base and read
// back, and moved home again. Where the registers answer meanwhile is not compared: QEMU's APIC stays at
// 0xFEE00000 whatever the MSR says; this PC's moves, as the SDM has it.
TEST(pc_apic_script, apic_base_msr_agrees_with_qemu) {
  script s;
  s.step(rdmsr, 0x1B);
  s.step(read32, 0xFEE00030);
  s.step(wrmsr, 0x1B, 0xFEF00900);
  s.step(rdmsr, 0x1B);
  s.step(wrmsr, 0x1B, 0xFEE00900);
  s.step(rdmsr, 0x1B);
  s.step(read32, 0xFEE000F0);
  auto [pc, qemu] = on_both(s);
  EXPECT_EQ(pc, qemu);
}

// The CMOS clock's IRQ 8 on I/O APIC pin 8: the periodic interrupt at 2 Hz, once, since no EOI follows.
TEST(pc_apic_script, io_apic_routes_the_cmos_clock_as_qemu_does) {
  script s;
  s.step(write32, 0xFEE00350, 0x10000);
  s.step(write32, 0xFEC00000, 0x20), s.step(write32, 0xFEC00010, 0x68);
  s.step(write32, 0xFEC00000, 0x21), s.step(write32, 0xFEC00010, 0);
  s.cmos_write(0x0A, 0x2F);
  s.cmos_write(0x0B, 0x42);
  s.step(sti), s.wait(1.2), s.step(cli);
  s.cmos_read(0x0C);
  s.cmos_write(0x0B, 0x02);
  auto [pc, qemu] = on_both(s);
  EXPECT_EQ(pc, qemu);
  EXPECT_NE(pc.find("int 00000068\n"), std::string::npos) << pc;
}

} // namespace
