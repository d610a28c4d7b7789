// The guest ELF image: checked as the tool's loader checks it, then copied into guest RAM.
#pragma once

#include <stdint.h>

namespace hv {

// The ELF32 records read here (System V ABI, ELF header and program header).
struct elf32_header {
  uint8_t ident[16];
  uint16_t type, machine;
  uint32_t version, entry, phoff, shoff, flags;
  uint16_t ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
static_assert(sizeof(elf32_header) == 52);

struct elf32_program_header {
  uint32_t type, offset, vaddr, paddr, filesz, memsz, flags, align;
};
static_assert(sizeof(elf32_program_header) == 32);

constexpr uint32_t max_segments = 16;

struct guest_segment {
  uint32_t address, mem_size, file_offset, file_size;
};

struct guest_image {
  uint32_t entry;
  uint32_t segment_count;
  guest_segment segments[max_segments];
};

// Checks file (size bytes) as an i386 executable whose segments lie in guest
// RAM [0, memory_bytes); ends the run (bad_input) with the reason otherwise.
guest_image check_guest(const uint8_t* file, uint32_t size, uint32_t memory_bytes);
// Copies each segment to its link address and zero-fills the rest of it.
// Guest RAM, mapped at 0, is zero beforehand.
void load_guest(const guest_image& image, const uint8_t* file);

} // namespace hv
