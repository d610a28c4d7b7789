// The image's own bytes at a code address, and the blocks of a record split into instructions.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/program.h"

namespace tovrask::coverage {

// Up to `size` bytes of the image's code from `address`, cut at the end of
// its code region; none where the image has no code.
std::span<const uint8_t> code_bytes(const program& image, uint32_t address, uint32_t size);

// The instruction starts of [address, address + size): the image's sweep
// where the block starts on one of its instructions, else a decode of the
// image's bytes; none outside the image's code.
std::vector<uint32_t> instructions_of(const program& image, uint32_t address, uint32_t size);

} // namespace tovrask::coverage
