// Hexadecimal text for addresses and words, as the machine prints them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace tovrask {

inline std::string hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// Eight digits, for 32-bit words in traces: 0x0c3a0002.
inline std::string hex8(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

} // namespace tovrask
