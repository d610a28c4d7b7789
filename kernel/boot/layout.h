// Addresses, selectors and magic numbers shared by the boot assembly and C++.
//
// Memory map of the image (offsets from the load address, 1 MiB):
//
//   0x000  multiboot header (12 bytes), zero up to 0x100
//   0x100  boot_idt   256 gates x 8 bytes, only gate 8 present
//   0x900  boot_gdt   10 descriptors x 8 bytes
//   0x950  boot_tss   104 bytes
//   0x9B8  code: double_fault_handler, kernel_entry, fatal_paint, the rest
//
// Selectors of boot_gdt:
//
//   0x00 null   0x08 TSS   0x10 kernel code   0x18 kernel data
//   0x20 user code (used as 0x23)   0x28 user data (used as 0x2B)
#pragma once

#define KERNEL_LOAD_ADDR 0x100000
#define BOOT_IDT_OFFSET 0x100
#define BOOT_GDT_OFFSET 0x900
#define BOOT_TSS_OFFSET 0x950
#define BOOT_CODE_OFFSET 0x9B8

#define BOOT_IDT_ADDR (KERNEL_LOAD_ADDR + BOOT_IDT_OFFSET)
#define BOOT_GDT_ADDR (KERNEL_LOAD_ADDR + BOOT_GDT_OFFSET)
#define BOOT_TSS_ADDR (KERNEL_LOAD_ADDR + BOOT_TSS_OFFSET)
#define DOUBLE_FAULT_HANDLER_ADDR (KERNEL_LOAD_ADDR + BOOT_CODE_OFFSET)

#define BOOT_IDT_GATES 256
#define BOOT_IDT_LIMIT (BOOT_IDT_GATES * 8 - 1) // 2047
#define BOOT_GDT_ENTRIES 10
#define BOOT_GDT_LIMIT (BOOT_GDT_ENTRIES * 8 - 1) // 79
#define BOOT_TSS_SIZE 104

#define SEL_TSS 0x08
#define SEL_KERNEL_CODE 0x10
#define SEL_KERNEL_DATA 0x18
#define SEL_USER_CODE 0x20
#define SEL_USER_DATA 0x28

#define VEC_DOUBLE_FAULT 8

#define GUEST_BOOT_MAGIC 0x15C3ADE0
#define MULTIBOOT_HEADER_MAGIC 0x1BADB002

#define BOOT_STACK_SIZE 4096
#define DOUBLE_FAULT_STACK_DEPTH 2048 // below the top of boot_stack

#define VGA_TEXT_BUFFER 0xB8000
#define VGA_TEXT_BYTES (80 * 25 * 2) // 4000

#define USER_MEM_START 0x1000000
#define PAGE_SIZE 4096

#ifndef __ASSEMBLER__
#include <stdint.h>

extern "C" {
// First byte after the loaded image (its zero-initialised data); set by
// the linker script.
extern char kernel_end[];
}
#endif
