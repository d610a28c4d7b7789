// The PC's physical map as the machine builds it for a host-mode boot, and the loader's own segments.
//
//   0x00000 - 0x9FFFF  conventional memory (640 KiB): the loader's record, strings and module table
//   0xA0000 - 0xBFFFF  VGA memory; the colour text buffer at 0xB8000
//   0xC0000 - 0xFFFFF  ROM: the loader's GDT and entry code at 0xF0000, never part of any RAM range
//   0x100000 - top     extended memory: the image at 1 MiB, then the modules
#pragma once

#include <cstdint>

namespace tovrask::host_layout {

constexpr uint32_t low_ram_end = 0xA0000;
constexpr uint32_t vga_base = 0xA0000;
constexpr uint32_t vga_size = 0x20000;
constexpr uint32_t rom_base = 0xC0000;
constexpr uint32_t rom_size = 0x40000;
constexpr uint32_t extended_base = 0x100000;

// The top of RAM follows the loader's mem_upper, within these bounds: the
// image needs a little, and the space from 3 GiB up is for devices on a PC.
constexpr uint32_t min_top = 2u << 20;
constexpr uint32_t max_top = 3u << 30;

// The loader's flat GDT (as QEMU's multiboot loader sets it up): null,
// code 0x08, data 0x10. The entry code loads the segments and jumps to the
// kernel.
constexpr uint32_t loader_gdt = 0xF0000;
constexpr uint16_t loader_gdt_limit = 3 * 8 - 1;
constexpr uint32_t loader_code = 0xF0100;
constexpr uint16_t loader_cs = 0x08;
constexpr uint16_t loader_ds = 0x10;

// The processor at the kernel's entry (Multiboot specification, "Machine
// state"): protected mode, paging off, interrupts off. CR0 holds PE and
// ET (a 387-class coprocessor interface, hard-wired on every 486 and later).
constexpr uint32_t entry_cr0 = 0x11;
constexpr uint32_t entry_eflags = 0x2;

// After a mode set the text buffer holds spaces in light grey on black.
constexpr uint8_t blank_character = 0x20;
constexpr uint8_t blank_attribute = 0x07;

} // namespace tovrask::host_layout
