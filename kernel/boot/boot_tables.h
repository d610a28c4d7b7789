// The descriptor tables and task state segment fixed in the boot image.
#pragma once

#include "boot/layout.h"
#include "x86/descriptor.h"

struct boot_idt_table {
  idt_gate gates[BOOT_IDT_GATES];
};
struct boot_gdt_table {
  segment_descriptor entries[BOOT_GDT_ENTRIES];
};
static_assert(sizeof(boot_idt_table) == BOOT_IDT_LIMIT + 1);
static_assert(sizeof(boot_gdt_table) == BOOT_GDT_LIMIT + 1);
static_assert(BOOT_GDT_OFFSET - BOOT_IDT_OFFSET == sizeof(boot_idt_table));
static_assert(BOOT_TSS_OFFSET - BOOT_GDT_OFFSET == sizeof(boot_gdt_table));
static_assert(BOOT_CODE_OFFSET - BOOT_TSS_OFFSET == sizeof(tss32));

extern "C" {
extern const boot_idt_table boot_idt;
extern boot_gdt_table boot_gdt; // the processor sets busy and accessed bits
extern tss32 boot_tss;
}
