// The GDT, the TSS and the IDT of the hypervisor, and their loading.
#include "descriptors.h"

#include "cpu.h"
#include "layout.h"
#include "trap_frame.h"

namespace hv {

namespace {
// Builds the processor's descriptor tables in static storage and loads them. load_gdt_and_tss
// fills the GDT and the TSS, then reloads the segment registers and the task register; load_idt
// makes one gate per row of trap_entries. The gates name HV_KERNEL_CS, so the GDT has to be in
// place before a trap is taken.
constexpr uint8_t present = 0x80;
constexpr uint8_t code_readable = 0x1A, data_writable = 0x12; // S bit and type
constexpr uint8_t tss_available = 0x09;
constexpr uint8_t interrupt_gate_32 = 0x0E;
constexpr uint8_t page_granular_32bit = 0xC0;
constexpr uint32_t hypercall_vector = 0xDE;

constinit segment_descriptor gdt[gdt_entries] = {};
constinit task_state tss = {};
constinit interrupt_gate idt[idt_entries] = {};

// Reloads CS with a far return, then the data and stack segments.
void reload_segments() {
  // Segment registers keep their cached descriptors after lgdt. CS cannot be loaded with mov, so
  // lret pops the pushed label and selector.
  asm volatile(
      "pushl %[cs]\n\t"
      "pushl $1f\n\t"
      "lret\n"
      "1:\n\t"
      "movl %[ds], %%eax\n\t"
      "movl %%eax, %%ds\n\t"
      "movl %%eax, %%es\n\t"
      "movl %%eax, %%fs\n\t"
      "movl %%eax, %%gs\n\t"
      "movl %%eax, %%ss"
      :
      : [cs] "i"(HV_KERNEL_CS), [ds] "i"(HV_KERNEL_DS)
      : "eax", "memory");
}
} // namespace

segment_descriptor flat_segment(bool code, unsigned dpl) {
  // Limit 0xFFFFF in 4 KiB pages spans 4 GiB from base 0. Code at DPL 3 gets access 0x80 | 0x60 |
  // 0x1A = 0xFA.
  return {0xFFFF, 0, 0, static_cast<uint8_t>(present | dpl << 5 | (code ? code_readable : data_writable)),
          static_cast<uint8_t>(page_granular_32bit | 0xF), 0};
}

segment_descriptor tss_descriptor(uint32_t base, uint32_t limit) {
  // The flags stay clear, so the limit counts bytes.
  return {static_cast<uint16_t>(limit), static_cast<uint16_t>(base), static_cast<uint8_t>(base >> 16),
          static_cast<uint8_t>(present | tss_available), static_cast<uint8_t>((limit >> 16) & 0xF),
          static_cast<uint8_t>(base >> 24)};
}

interrupt_gate gate_to(uint32_t handler, unsigned dpl) {
  return {static_cast<uint16_t>(handler), HV_KERNEL_CS, 0,
          static_cast<uint8_t>(present | dpl << 5 | interrupt_gate_32), static_cast<uint16_t>(handler >> 16)};
}

void load_gdt_and_tss(uint32_t trap_stack_top) {
  // A selector shifted right by 3 drops its privilege and table bits and leaves the GDT index:
  // 0x1B gives 3.
  gdt[0] = {};                                 // null
  gdt[HV_KERNEL_CS >> 3] = flat_segment(true, 0);  // flat 32-bit code, CPL 0
  gdt[HV_KERNEL_DS >> 3] = flat_segment(false, 0); // flat 32-bit data, CPL 0
  gdt[HV_USER_CS >> 3] = flat_segment(true, 3);    // flat 32-bit code, the guest
  gdt[HV_USER_DS >> 3] = flat_segment(false, 3);   // flat 32-bit data, the guest
  tss.ss0 = HV_KERNEL_DS;
  tss.esp0 = trap_stack_top;
  tss.io_map_base = sizeof tss;
  gdt[HV_TSS_SEL >> 3] = tss_descriptor(reinterpret_cast<uint32_t>(&tss), sizeof tss - 1);
  cpu::lgdt({sizeof gdt - 1, reinterpret_cast<uint32_t>(gdt)});
  reload_segments();
  // Needs the new GDT loaded, because ltr reads the descriptor from it and faults on one already
  // marked busy.
  cpu::ltr(HV_TSS_SEL);
}

void load_idt() {
  // The gate's DPL limits only the int instruction, so the guest can raise just the hypercall
  // vector itself, while exceptions and device interrupts pass through DPL 0 gates. Vectors
  // without a row stay zero, which is not present.
  for (const trap_entry_row* e = trap_entries; e != trap_entries_end; ++e)
    idt[e->vector] = gate_to(e->address, e->vector == hypercall_vector ? 3 : 0);
  cpu::lidt({sizeof idt - 1, reinterpret_cast<uint32_t>(idt)});
}

static_assert(HV_TSS_SEL >> 3 < gdt_entries);
static_assert(HV_USER_CS == 0x1B && HV_USER_DS == 0x23);

} // namespace hv
