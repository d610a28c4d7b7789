// Digits of a 32-bit value, most significant first, with no sign or fill.
#include "output/format_directive.h"

extern "C" void emit_unsigned(uint32_t value, int radix, format_putc_fn putc, void* putc_arg) {
  const uint32_t base = static_cast<uint32_t>(usable_radix(radix));
  char digits[32]; // a 32-bit value in radix 2
  char* const end = digits + sizeof digits;
  char* first = end;
  do {
    *--first = format_digits[value % base];
    value /= base;
  } while (value != 0);
  for (; first < end; ++first) format_put(putc, putc_arg, *first);
}
