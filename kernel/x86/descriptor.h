// Layouts the processor reads: descriptor-table registers, gates, descriptors, TSS.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Operand of lgdt/lidt/sgdt/sidt (Intel SDM vol. 3, 2.4.1).
struct [[gnu::packed]] descriptor_register {
  uint16_t limit;
  uint32_t base;
};
static_assert(sizeof(descriptor_register) == 6);

// Operand of an indirect far jump: offset, then selector.
struct [[gnu::packed]] far_pointer {
  uint32_t offset;
  uint16_t selector;
};
static_assert(sizeof(far_pointer) == 6);

// An IDT gate (Intel SDM vol. 3, 6.11).
struct idt_gate {
  uint16_t offset_low;
  uint16_t selector;
  uint8_t reserved;
  uint8_t type_attributes; // 0x8E: present, DPL 0, 32-bit interrupt gate
  uint16_t offset_high;
};
static_assert(sizeof(idt_gate) == 8);
static_assert(offsetof(idt_gate, type_attributes) == 5 && offsetof(idt_gate, offset_high) == 6);

#define IDT_INTERRUPT_GATE_32 0x8E

constexpr idt_gate interrupt_gate(uint32_t handler, uint16_t selector) {
  return idt_gate{static_cast<uint16_t>(handler & 0xFFFF), selector, 0, IDT_INTERRUPT_GATE_32,
                  static_cast<uint16_t>(handler >> 16)};
}

// A segment descriptor as its eight bytes (Intel SDM vol. 3, 3.4.5).
struct segment_descriptor {
  uint8_t bytes[8];
};
static_assert(sizeof(segment_descriptor) == 8);

// Access bytes and flag nibbles used by the boot GDT.
#define SEG_ACCESS_TSS_AVAILABLE 0x89  // present, DPL 0, available 32-bit TSS
#define SEG_ACCESS_KERNEL_CODE 0x9B    // present, DPL 0, execute/read, accessed
#define SEG_ACCESS_KERNEL_DATA 0x93    // present, DPL 0, read/write, accessed
#define SEG_ACCESS_USER_CODE 0xFB      // present, DPL 3, execute/read, accessed
#define SEG_ACCESS_USER_DATA 0xF2      // present, DPL 3, read/write
#define SEG_FLAGS_4K_32BIT 0xC         // granularity 4 KiB, 32-bit default size
#define SEG_FLAGS_BYTE 0x0

constexpr segment_descriptor make_segment(uint32_t base, uint32_t limit, uint8_t access, uint8_t flags) {
  return segment_descriptor{{static_cast<uint8_t>(limit), static_cast<uint8_t>(limit >> 8),
                             static_cast<uint8_t>(base), static_cast<uint8_t>(base >> 8),
                             static_cast<uint8_t>(base >> 16), access,
                             static_cast<uint8_t>((flags << 4) | ((limit >> 16) & 0xF)),
                             static_cast<uint8_t>(base >> 24)}};
}

// The 32-bit task state segment (Intel SDM vol. 3, 7.2.1).
struct tss32 {
  uint16_t link, reserved0;
  uint32_t esp0;
  uint16_t ss0, reserved1;
  uint32_t esp1;
  uint16_t ss1, reserved2;
  uint32_t esp2;
  uint16_t ss2, reserved3;
  uint32_t cr3, eip, eflags, eax, ecx, edx, ebx, esp, ebp, esi, edi;
  uint16_t es, reserved4, cs, reserved5, ss, reserved6, ds, reserved7, fs, reserved8, gs, reserved9;
  uint16_t ldt, reserved10;
  uint16_t trap;
  uint16_t iomap_base;
};
static_assert(sizeof(tss32) == 104);
static_assert(offsetof(tss32, esp0) == 4 && offsetof(tss32, ss0) == 8);
static_assert(offsetof(tss32, iomap_base) == 102);
