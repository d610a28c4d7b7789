// The "b" conversion: a value, then the bits and fields a descriptor names.
#include "output/format_directive.h"

namespace {

bool is_name_byte(char c) {
  const unsigned char byte = static_cast<unsigned char>(c);
  return byte >= 0x21 && byte <= 0x7F;
}
bool is_bit_number(int n) { return n >= 1 && n <= 32; }

const char* name_end(const char* name) {
  while (is_name_byte(*name)) ++name;
  return name;
}

// Bits low..high, counted from 1, of value; shifts stay below 32.
uint32_t field_of(uint32_t value, int low, int high) {
  const int count = high - low + 1;
  const uint32_t mask = count == 32 ? UINT32_MAX : (1u << count) - 1;
  return (value >> (low - 1)) & mask;
}

} // namespace

// A malformed descriptor never shifts by 32 or more and is never read past
// its NUL: a radix byte outside 2..16 prints in decimal (usable_radix), an
// entry whose bit numbers lie outside 1..32 or whose field runs low above
// high is passed over with its name, and a bit number directly followed by
// the NUL ends the descriptor. A null descriptor lists nothing.
void format_bitfield(uint32_t value, const char* descriptor, format_putc_fn putc,
                     void* putc_arg) {
  if (descriptor == nullptr) {
    emit_unsigned(value, 10, putc, putc_arg);
    return;
  }
  const int radix = static_cast<unsigned char>(descriptor[0]);
  emit_unsigned(value, radix, putc, putc_arg);
  // An empty descriptor has no entries: its NUL stands where the radix would.
  if (value == 0 || descriptor[0] == '\0') return;

  bool emitted = false;
  for (const char* p = descriptor + 1; *p != '\0';) {
    const int high = static_cast<unsigned char>(*p++);
    int low = high;
    const bool field = !is_name_byte(*p);
    if (field) {
      if (*p == '\0') break;
      low = static_cast<unsigned char>(*p++);
    }
    const char* name = p;
    p = name_end(name);

    if (!is_bit_number(high) || !is_bit_number(low) || low > high) continue;
    if (!field && field_of(value, high, high) == 0) continue;
    format_put(putc, putc_arg, emitted ? ',' : '<');
    emitted = true;
    for (const char* n = name; n < p; ++n) format_put(putc, putc_arg, *n);
    if (field) emit_unsigned(field_of(value, low, high), radix, putc, putc_arg);
  }
  if (emitted) format_put(putc, putc_arg, '>');
}
