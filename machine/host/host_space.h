// The host-mode machine before the kernel's first instruction: memory banks, a blank text screen,
// the loader's record and modules in memory, and the loader's code that enters the kernel.
#pragma once

#include <cstdint>

#include "core/memory.h"
#include "multiboot/multiboot_loader.h"

namespace tovrask {

// The top of RAM for a record's mem_upper (KiB from 1 MiB), page-aligned
// and within host_layout's bounds.
uint32_t host_ram_top(uint32_t mem_upper);

// Low RAM, VGA memory, ROM and extended RAM up to `ram_top`.
void add_host_banks(physical_memory& memory, uint32_t ram_top);

// The text buffer as after a mode set: every cell a light grey space.
void blank_text_screen(physical_memory& memory);

// Writes every piece of the layout; throws multiboot::loader_error for a
// piece outside RAM (in VGA memory, ROM or beyond the top).
void write_loader_data(physical_memory& memory, const multiboot::layout& data, uint32_t ram_top);

// The loader's GDT and the code at host_layout::loader_code that loads the
// flat segments, sets EAX to the multiboot magic and EBX to the record, and
// jumps to `entry`.
void write_loader_code(physical_memory& memory, uint32_t entry, uint32_t info_address);

} // namespace tovrask
