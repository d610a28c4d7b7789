// The "s" conversion: precision cuts the text, width fills it with spaces.
#include "output/format_directive.h"

void format_string(const format_directive& d, const char* text, format_putc_fn putc,
                   void* putc_arg) {
  const int32_t precision = d.precision == -1 ? INT32_MAX : d.precision;
  if (text == nullptr) text = "";

  // Never look further than the precision: the text need not be terminated
  // within it.
  if (d.width > 0 && !d.left_justify) {
    int32_t count = 0;
    while (count < precision && text[count] != '\0') ++count;
    format_fill(putc, putc_arg, ' ', d.width - count);
  }
  int32_t emitted = 0;
  for (; emitted < precision && text[emitted] != '\0'; ++emitted)
    format_put(putc, putc_arg, text[emitted]);
  if (d.left_justify) format_fill(putc, putc_arg, ' ', d.width - emitted);
}
