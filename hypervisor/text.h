// Small text helpers for the command line, over the kernel's string routines.
#pragma once

#include <stdint.h>

namespace hv {

bool text_equal(const char* a, const char* b);
// The number in text: decimal, or hex after 0x; false unless all of it is one that fits 32 bits.
bool parse_word(const char* text, uint32_t* value);

} // namespace hv
