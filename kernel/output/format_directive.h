// The parsed state of one "%" directive and the conversions that consume it.
#pragma once

#include <stdint.h>

#include "output/format.h"

// Digit characters of every radix, indexed by digit value; lower case under
// "X" too.
inline constexpr char format_digits[] = "0123456789abcdef";

// Radixes outside 2..16 have no digit table and would divide by zero (0) or
// never reach a zero quotient (1); they print in decimal instead, so a value
// always shows and the argument is still consumed.
constexpr int usable_radix(int radix) { return radix >= 2 && radix <= 16 ? radix : 10; }

// Reset at every "%".
struct format_directive {
  bool alt_form;     // "#": radix prefixes, brackets for "t"
  bool left_justify; // "-", toggled by a negative "*" width
  char sign_char;    // "+" or " " before a non-negative signed number; 0 for none
  char pad_char;     // ' ', or '0' from the flag or "p"
  int32_t width;
  int32_t precision; // -1: none
  uint32_t long_count;
};
static_assert(sizeof(format_directive) == 16);

// One emitted character: putc sees the byte sign-extended.
inline void format_put(format_putc_fn putc, void* putc_arg, char ch) {
  putc(putc_arg, static_cast<signed char>(ch));
}

inline void format_fill(format_putc_fn putc, void* putc_arg, char ch, int32_t count) {
  for (; count > 0; --count) format_put(putc, putc_arg, ch);
}

// The conversions, one per file. `sign` is '-', the directive's sign_char,
// or 0 for none.
void format_integer(const format_directive& d, uint64_t magnitude, char sign, int radix,
                    format_putc_fn putc, void* putc_arg);
void format_string(const format_directive& d, const char* text, format_putc_fn putc,
                   void* putc_arg);
void format_bitfield(uint32_t value, const char* descriptor, format_putc_fn putc,
                     void* putc_arg);
void format_two_word(const format_directive& d, uint64_t value, format_putc_fn putc,
                     void* putc_arg);
