// Text comparison and number parsing for the command line.
#include "text.h"

#include "lib/string_ops.h"

namespace hv {

bool text_equal(const char* a, const char* b) {
  for (; *a && *a == *b; ++a, ++b) {}
  return *a == *b;
}

bool parse_word(const char* text, uint32_t* value) {
  uint32_t radix = 10;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    radix = 16;
    text += 2;
  }
  // Rejects an empty string and a bare 0x, which the loop below would otherwise accept as 0.
  if (!*text) return false;
  uint64_t v = 0;
  for (; *text; ++text) {
    char c = *text;
    uint32_t digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
    if (digit >= radix) return false;
    v = v * radix + digit;
    // Tested after every digit, so v enters each step below 2^32 and v * 16 + 15 cannot wrap 64
    // bits.
    if (v > 0xFFFFFFFFu) return false;
  }
  *value = static_cast<uint32_t>(v);
  return true;
}

} // namespace hv
