// The directive parser and main loop shared by every formatted text.
#include <stdint.h>

#include "output/format_directive.h"

// The argument cursor is a plain pointer on i386; each value takes whole
// 32-bit slots, a 64-bit one two of them, low half first.
static_assert(sizeof(va_list) == 4);

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Width and precision digits beyond an int's range stay at the largest
// width rather than wrapping to a small or negative one.
int32_t accumulate(int32_t so_far, char c) {
  const int32_t digit = c - '0';
  if (so_far > (INT32_MAX - digit) / 10) return INT32_MAX;
  return so_far * 10 + digit;
}

} // namespace

extern "C" void format_core(const char* fmt, va_list args, int default_radix,
                            format_putc_fn putc, void* putc_arg) {
  va_list ap;
  va_copy(ap, args);
  for (;;) {
    char c = *fmt;
    if (c == '\0') break;
    ++fmt;
    if (c != '%') {
      format_put(putc, putc_arg, c);
      continue;
    }

    format_directive d = {false, false, 0, ' ', 0, -1, 0};
    for (c = *fmt;; c = *++fmt) {
      if (c == '#') {
        d.alt_form = true;
      } else if (c == '-') {
        d.left_justify = true;
      } else if (c == '+') {
        d.sign_char = '+';
      } else if (c == ' ') {
        if (d.sign_char == 0) d.sign_char = ' ';
      } else {
        break;
      }
    }
    if (c == '0') {
      d.pad_char = '0';
      c = *++fmt;
    }
    if (c == '*') {
      int32_t width = va_arg(ap, int);
      if (width < 0) {
        d.left_justify = !d.left_justify;
        // -INT32_MIN has no int; it saturates like over-long width digits.
        width = width == INT32_MIN ? INT32_MAX : -width;
      }
      d.width = width;
      c = *++fmt;
    } else {
      for (; is_digit(c); c = *++fmt) d.width = accumulate(d.width, c);
    }
    if (c == '.') {
      c = *++fmt;
      if (c == '*') {
        d.precision = va_arg(ap, int);
        c = *++fmt;
      } else if (is_digit(c)) {
        d.precision = 0;
        for (; is_digit(c); c = *++fmt) d.precision = accumulate(d.precision, c);
      }
    }
    for (; c == 'l'; c = *++fmt) ++d.long_count;
    // A directive cut off by the end of the format prints nothing, and
    // nothing after the NUL is read.
    if (c == '\0') break;
    ++fmt;

    bool is_signed = false;
    int radix;
    switch (c) {
      case 'd': case 'D': is_signed = true; radix = 10; break;
      case 'u': case 'U': radix = 10; break;
      case 'o': case 'O': radix = 8; break;
      case 'x': case 'X': radix = 16; break;
      case 'z': case 'Z': is_signed = true; radix = 16; break;
      case 'r': case 'R': is_signed = true; radix = default_radix; break;
      case 'n': case 'N': radix = default_radix; break;
      case 'p':
        format_put(putc, putc_arg, '0');
        format_put(putc, putc_arg, 'x');
        d.pad_char = '0';
        d.width = 8;
        radix = 16;
        break;
      case 'c':
        format_put(putc, putc_arg, static_cast<char>(va_arg(ap, int)));
        continue;
      case 's':
        format_string(d, va_arg(ap, const char*), putc, putc_arg);
        continue;
      case 'b': case 'B': {
        const uint32_t value = va_arg(ap, uint32_t);
        format_bitfield(value, va_arg(ap, const char*), putc, putc_arg);
        continue;
      }
      case 't':
        format_two_word(d, va_arg(ap, uint64_t), putc, putc_arg);
        continue;
      default:
        format_put(putc, putc_arg, c);
        continue;
    }

    uint64_t magnitude;
    char sign = 0;
    if (is_signed) {
      const int64_t value = d.long_count >= 2 ? va_arg(ap, int64_t) : va_arg(ap, int32_t);
      if (value < 0) {
        magnitude = 0 - static_cast<uint64_t>(value);
        sign = '-';
      } else {
        magnitude = static_cast<uint64_t>(value);
        sign = d.sign_char;
      }
    } else {
      magnitude = d.long_count >= 2 ? va_arg(ap, uint64_t) : va_arg(ap, uint32_t);
    }
    format_integer(d, magnitude, sign, radix, putc, putc_arg);
  }
  va_end(ap);
}
