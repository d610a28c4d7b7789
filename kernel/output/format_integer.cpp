// Integer conversions: sign, radix prefix, fill and digits.
#include "output/format_directive.h"

// The kernel's own (lib/udivdi3.cpp), called by name: left to itself the
// compiler merges quotient and remainder into __udivmoddi4, which the
// kernel does not carry.
extern "C" uint64_t __udivdi3(uint64_t dividend, uint64_t divisor);

namespace {

// Each writes digits least significant first, backwards from `first`, and
// returns the new first digit. Decimal gets its own loop so that the
// division by the constant becomes a multiplication.
char* narrow_digits(char* first, uint32_t value, uint32_t base) {
  if (base == 10) {
    do {
      *--first = format_digits[value % 10];
      value /= 10;
    } while (value != 0);
  } else {
    do {
      *--first = format_digits[value % base];
      value /= base;
    } while (value != 0);
  }
  return first;
}

// Exactly `count` digits, leading zeros included.
char* fixed_digits(char* first, uint32_t value, uint32_t base, int count) {
  for (; count > 0; --count) {
    *--first = format_digits[value % base];
    value /= base;
  }
  return first;
}

// Radixes 2, 4, 8 and 16: the division is a shift, for 64 bits as well.
char* power_of_two_digits(char* first, uint64_t value, uint32_t base) {
  const int shift = __builtin_ctz(base);
  const uint32_t mask = base - 1;
  do {
    *--first = format_digits[static_cast<uint32_t>(value) & mask];
    value >>= shift;
  } while (value != 0);
  return first;
}

// Above 32 bits, one software division splits off as many digits as a
// 32-bit chunk holds (nine in decimal); the rest is 32-bit arithmetic.
char* wide_digits(char* first, uint64_t value, uint32_t base) {
  uint32_t chunk = base;
  int chunk_digits = 1;
  for (; chunk <= UINT32_MAX / base; chunk *= base) ++chunk_digits;
  while (value > UINT32_MAX) {
    const uint64_t quotient = __udivdi3(value, chunk);
    const uint32_t remainder = static_cast<uint32_t>(value - quotient * chunk);
    first = base == 10 ? fixed_digits(first, remainder, 10, chunk_digits)
                       : fixed_digits(first, remainder, base, chunk_digits);
    value = quotient;
  }
  return narrow_digits(first, static_cast<uint32_t>(value), base);
}

} // namespace

void format_integer(const format_directive& d, uint64_t magnitude, char sign, int radix,
                    format_putc_fn putc, void* putc_arg) {
  const uint32_t base = static_cast<uint32_t>(usable_radix(radix));

  // Room for a 64-bit value in radix 2, the longest any radix can give.
  char digits[64];
  char* const end = digits + sizeof digits;
  char* first;
  if ((base & (base - 1)) == 0) {
    first = power_of_two_digits(end, magnitude, base);
  } else if (magnitude > UINT32_MAX) {
    first = wide_digits(end, magnitude, base);
  } else {
    first = narrow_digits(end, static_cast<uint32_t>(magnitude), base);
  }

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
