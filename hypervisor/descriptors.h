// Segment descriptors, the TSS and interrupt gates as typed records, and the tables built from them.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace hv {

// Intel SDM vol. 3, 3.4.5: a segment descriptor.
struct segment_descriptor {
  uint16_t limit_low;
  uint16_t base_low;
  uint8_t base_mid;
  uint8_t access; // present, DPL, type
  uint8_t limit_high_flags;
  uint8_t base_high;
};
static_assert(sizeof(segment_descriptor) == 8);

// Intel SDM vol. 3, 7.2.1: the 32-bit task-state segment. Only SS0:ESP0 is used,
// the stack the processor switches to on a trap from CPL 3.
struct task_state {
  uint32_t previous_task;
  uint32_t esp0, ss0;
  uint32_t esp1, ss1, esp2, ss2;
  uint32_t cr3, eip, eflags, eax, ecx, edx, ebx, esp, ebp, esi, edi;
  uint32_t es, cs, ss, ds, fs, gs, ldt;
  uint16_t trap;
  uint16_t io_map_base; // past the limit: no I/O permission bitmap
};
static_assert(sizeof(task_state) == 104);
static_assert(offsetof(task_state, esp0) == 4);
static_assert(offsetof(task_state, ss0) == 8);
static_assert(offsetof(task_state, io_map_base) == 102);

// Intel SDM vol. 3, 6.11: a 32-bit interrupt gate.
struct interrupt_gate {
  uint16_t offset_low;
  uint16_t selector;
  uint8_t zero;
  uint8_t type_attr; // present, DPL, type 0xE
  uint16_t offset_high;
};
static_assert(sizeof(interrupt_gate) == 8);

constexpr size_t gdt_entries = 6; // null, kernel code, kernel data, user code, user data, TSS
constexpr size_t idt_entries = 256;

segment_descriptor flat_segment(bool code, unsigned dpl);
segment_descriptor tss_descriptor(uint32_t base, uint32_t limit);
interrupt_gate gate_to(uint32_t handler, unsigned dpl);

void load_gdt_and_tss(uint32_t trap_stack_top); // GDT, segment registers, task register
void load_idt();                                // a gate per generated entry; int 0xDE callable from CPL 3

} // namespace hv
