// The string front ends: format_core into a caller's buffer, bounded or not.
#include "output/format.h"
#include "output/string_format.h"

extern "C" {

void string_sink_putc(void* arg, int ch) {
  auto* sink = static_cast<string_sink*>(arg);
  if (sink->limit == -1 || sink->produced < static_cast<uint32_t>(sink->limit))
    *sink->pos++ = static_cast<char>(ch);
  ++sink->produced;
}

int vsprintf(char* buffer, const char* format, va_list args) {
  string_sink sink = {buffer, 0, -1};
  format_core(format, args, 0, string_sink_putc, &sink);
  *sink.pos = '\0';
  return static_cast<int>(sink.produced);
}

// A size of 0 stores nothing, not even the NUL, and still counts the
// output, as C's snprintf does; n - 1 would have read as "no limit".
int vsnprintf(char* buffer, size_t n, const char* format, va_list args) {
  string_sink sink = {buffer, 0, n == 0 ? 0 : static_cast<int32_t>(n - 1)};
  format_core(format, args, 0, string_sink_putc, &sink);
  if (n != 0) *sink.pos = '\0';
  return static_cast<int>(sink.produced);
}

int sprintf(char* buffer, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int produced = vsprintf(buffer, format, args);
  va_end(args);
  return produced;
}

int snprintf(char* buffer, size_t n, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int produced = vsnprintf(buffer, n, format, args);
  va_end(args);
  return produced;
}

} // extern "C"
