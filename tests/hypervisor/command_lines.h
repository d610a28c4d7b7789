// Hypervisor command lines of an exact length, for the tests of its bound.
#pragma once

#include <string>

namespace tovrask {

// Exactly `bytes` bytes of the reference hypervisor's words, `last` at the
// very end: frames= words of 11 and 12 bytes before it (the last of them
// frames=8000), so that the guest runs only when every byte was kept.
inline std::string words_of(size_t bytes, const std::string& last) {
  const size_t rest = bytes - last.size(), twelves = rest % 11 ? rest % 11 : 11; // 12a + 11b = rest, a > 0
  std::string s;
  for (size_t b = 0; b < (rest - 12 * twelves) / 11; ++b) s += "frames=800 ";
  for (size_t a = 0; a < twelves; ++a) s += "frames=8000 ";
  return s + last;
}

} // namespace tovrask
