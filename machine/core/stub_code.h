// Building blocks of the machine's own entry stubs: flat GDT entries and hand-assembled code.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace tovrask {

// A flat 4 GiB segment descriptor: base 0, limit 0xFFFFF pages, 32-bit.
constexpr uint64_t flat_segment(uint8_t access) { return 0x00CF00000000FFFFull | uint64_t(access) << 40; }
inline constexpr uint8_t seg_code_dpl0 = 0x9B, seg_data_dpl0 = 0x93, seg_code_dpl3 = 0xFB, seg_data_dpl3 = 0xF3;

// Machine code appended byte by byte, with little-endian words and dwords.
class code_bytes {
public:
  code_bytes& b(std::initializer_list<uint8_t> v) {
    bytes.insert(bytes.end(), v);
    return *this;
  }
  code_bytes& d(uint32_t v) { return b({uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}); }
  code_bytes& w(uint16_t v) { return b({uint8_t(v), uint8_t(v >> 8)}); }
  std::vector<uint8_t> bytes;
};

} // namespace tovrask
