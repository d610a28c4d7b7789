// The host-mode machine before the kernel's first instruction: memory banks, a blank text screen,
// the loader's record and modules in memory, and the loader's code that enters the kernel.
#pragma once

#include <cstdint>
#include <vector>

#include "core/elf_image.h"
#include "core/memory.h"
#include "multiboot/multiboot_header.h"
#include "multiboot/multiboot_loader.h"

namespace tovrask {

// The top of RAM for a record's mem_upper (KiB from 1 MiB) and the
// firmware's reserved top, page-aligned and within host_layout's bounds.
uint32_t host_ram_top(const multiboot::options& loader);

// What a multiboot loader checks before it loads an image (Multiboot
// specification 3.1): the header's magic on a 4-byte boundary within the
// first 8192 bytes of the file, its checksum, and no required feature this
// loader lacks (video modes, bit 2, it passes over). The a.out kludge (bit 16) the image
// has already followed (core/elf_image.h).
// Throws image_error saying what is wrong.
multiboot::header check_multiboot_header(const elf_image& image);

// Where a multiboot loader puts the image: each segment at its physical
// address, up to the end of its zero fill.
std::vector<multiboot::span> loaded_spans(const elf_image& image);

// A loader puts segments in RAM only: VGA memory and ROM are the PC's.
// Throws image_error for a segment outside [0, 640 KiB) and [1 MiB, ram_top).
void check_segments_in_ram(const elf_image& image, uint32_t ram_top);

// Low RAM, VGA memory, ROM and extended RAM up to `ram_top`.
void add_host_banks(physical_memory& memory, uint32_t ram_top);

// The text buffer as after a mode set: every cell a light grey space.
void blank_text_screen(physical_memory& memory);

// Writes every piece of the layout; throws multiboot::loader_error for a
// piece outside RAM (in VGA memory, ROM or beyond the top).
void write_loader_data(physical_memory& memory, const multiboot::layout& data, uint32_t ram_top);

// The loader's GDT; at host_layout::loader_code the code that loads the
// flat segments and jumps to `entry` with EAX and EBX as the CPU has them
// (the machine sets the multiboot magic and the record's address there, so
// that the code is the same for every record). Once the kernel runs, none
// of it is the machine's: the kernel may map over it as it likes.
void write_loader_code(physical_memory& memory, uint32_t entry);

} // namespace tovrask
