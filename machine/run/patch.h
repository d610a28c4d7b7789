// Bytes written over guest memory before the first instruction, and their command-line form WHERE=HEX.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "core/symbols.h"

namespace tovrask {

struct memory_patch {
  uint32_t address;
  std::vector<uint8_t> bytes;
  bool operator==(const memory_patch&) const = default;
};

// "test_main=cc", "test_main+0x4=0f0b", "0x100140=0000000000000000": WHERE is
// a symbol with an optional +offset, or an address; HEX an even number of
// hex digits. Throws std::invalid_argument saying what is wrong.
memory_patch parse_patch(std::string_view text, const symbol_table& symbols);

} // namespace tovrask
