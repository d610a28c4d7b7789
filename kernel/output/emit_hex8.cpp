// Exactly eight lower-case hexadecimal digits of a 32-bit value.
#include "output/format_directive.h"

extern "C" void emit_hex8(uint32_t value, format_putc_fn putc, void* putc_arg) {
  char digits[8];
  for (int i = 7; i >= 0; --i, value >>= 4) digits[i] = format_digits[value & 0xF];
  for (char digit : digits) format_put(putc, putc_arg, digit);
}
