// Finds, by disassembling the image's code, where the kernel calls the
// simulator (xchg %ebx,%ebx) and where it spins forever (a jump to itself).
#pragma once

#include <cstdint>
#include <vector>

#include "core/elf_image.h"

namespace tovrask::qemu {

struct code_sites {
  std::vector<uint32_t> magic;  // addresses of xchg %ebx,%ebx
  std::vector<uint32_t> spin;   // addresses of jumps to themselves
};

// Disassembles from every code symbol to its end (its size, else the next
// symbol), so that data between functions does not shift the decoding; a
// section without code symbols is swept from its start.
code_sites find_code_sites(const tovrask::elf_image& image);

}  // namespace tovrask::qemu
