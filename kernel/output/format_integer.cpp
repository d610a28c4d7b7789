// Integer conversions: sign, radix prefix, fill and digits.
#include "output/format_directive.h"

// The kernel's own (lib/udivdi3.cpp), called by name: left to itself the
// compiler merges quotient and remainder into __udivmoddi4, which the
// kernel does not carry.
extern "C" uint64_t __udivdi3(uint64_t dividend, uint64_t divisor);

void format_integer(const format_directive& d, uint64_t magnitude, char sign, int radix,
                    format_putc_fn putc, void* putc_arg) {
  const uint32_t base = static_cast<uint32_t>(usable_radix(radix));

  // Room for a 64-bit value in radix 2, the longest any radix can give.
  char digits[64];
  char* const end = digits + sizeof digits;
  char* first = end;
  // Software 64-bit division only while the quotient still needs it; the
  // rest is one divl per digit. The remainder comes from the quotient, so
  // each wide digit costs one library call, not two.
  uint64_t wide = magnitude;
  while (wide > UINT32_MAX) {
    const uint64_t quotient = __udivdi3(wide, base);
    *--first = format_digits[wide - quotient * base];
    wide = quotient;
  }
  uint32_t narrow = static_cast<uint32_t>(wide);
  do {
    *--first = format_digits[narrow % base];
    narrow /= base;
  } while (narrow != 0);

  const char* prefix = "";
  if (d.alt_form && magnitude != 0) {
    if (base == 8) prefix = "0";
    if (base == 16) prefix = "0x";
  }
  int32_t fill = d.width - static_cast<int32_t>(end - first) - (sign != 0 ? 1 : 0);
  for (const char* p = prefix; *p; ++p) --fill;

  if (d.pad_char == ' ' && !d.left_justify) format_fill(putc, putc_arg, ' ', fill);
  if (sign != 0) format_put(putc, putc_arg, sign);
  for (; *prefix; ++prefix) format_put(putc, putc_arg, *prefix);
  // For integers the "0" flag prevails over "-": zeros, and no spaces after.
  if (d.pad_char == '0') format_fill(putc, putc_arg, '0', fill);
  for (; first < end; ++first) format_put(putc, putc_arg, *first);
  if (d.left_justify && d.pad_char == ' ') format_fill(putc, putc_arg, ' ', fill);
}
