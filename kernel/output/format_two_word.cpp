// The "t" conversion of a 64-bit value: raw word pair, or two bit fields.
#include "output/format_directive.h"

namespace {

int32_t hex_digit_count(uint32_t value) {
  int32_t count = 1;
  for (value >>= 4; value != 0; value >>= 4) ++count;
  return count;
}

// "lo:hi" as two eight-digit words, the low word first.
void pair_form(const format_directive& d, uint64_t value, format_putc_fn putc, void* putc_arg) {
  const int32_t length = d.alt_form ? 19 : 17;
  if (d.width > 0 && !d.left_justify) format_fill(putc, putc_arg, ' ', d.width - length);
  if (d.alt_form) format_put(putc, putc_arg, '[');
  emit_hex8(static_cast<uint32_t>(value), putc, putc_arg);
  format_put(putc, putc_arg, ':');
  emit_hex8(static_cast<uint32_t>(value >> 32), putc, putc_arg);
  if (d.alt_form) format_put(putc, putc_arg, ']');
  if (d.width > 0 && d.left_justify) format_fill(putc, putc_arg, ' ', d.width - length);
}

// "B.A" from the low word: B is bits 17..27, A bits 10..16. A sits
// right-aligned in a two-column slot; the fill before B stops two columns
// short of the width to leave room for it.
void field_form(const format_directive& d, uint64_t value, format_putc_fn putc, void* putc_arg) {
  const uint32_t lo = static_cast<uint32_t>(value);
  const uint32_t a = (lo >> 10) & 0x7F;
  const uint32_t b = (lo >> 17) & 0x7FF;
  int32_t n = hex_digit_count(b) + 1 + (d.alt_form ? 2 : 0);
  const int32_t m = hex_digit_count(a);
  const bool fill_front = d.width > 0 && !d.left_justify;

  if (fill_front && d.pad_char == ' ')
    for (; n + 2 < d.width; ++n) format_put(putc, putc_arg, ' ');
  if (d.alt_form) format_put(putc, putc_arg, '[');
  if (fill_front && d.pad_char == '0')
    for (; n + 2 < d.width; ++n) format_put(putc, putc_arg, '0');
  emit_unsigned(b, 16, putc, putc_arg);
  format_put(putc, putc_arg, '.');
  if (fill_front)
    for (; n + m < d.width; ++n) format_put(putc, putc_arg, d.pad_char);
  emit_unsigned(a, 16, putc, putc_arg);
  if (d.alt_form) format_put(putc, putc_arg, ']');
  if (d.left_justify)
    for (; n + m < d.width; ++n) format_put(putc, putc_arg, ' ');
}

} // namespace

void format_two_word(const format_directive& d, uint64_t value, format_putc_fn putc,
                     void* putc_arg) {
  if (d.long_count >= 1) {
    pair_form(d, value, putc, putc_arg);
  } else {
    field_form(d, value, putc, putc_arg);
  }
}
