// Formatting into caller-supplied string buffers.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

extern "C" {
// One bounded string output, in the frame of vsprintf or vsnprintf. Stored
// characters are min(produced, limit), all of them when limit is -1, and
// pos is the buffer start plus that number.
struct string_sink {
  char* pos;
  uint32_t produced; // stored or not
  int32_t limit;     // most characters stored, NUL aside; -1: no limit
};

// The format_core callback of the string front ends.
void string_sink_putc(void* sink, int ch);

int vsprintf(char* buffer, const char* format, va_list args);
int vsnprintf(char* buffer, size_t n, const char* format, va_list args);
int sprintf(char* buffer, const char* format, ...);
int snprintf(char* buffer, size_t n, const char* format, ...);
}

static_assert(sizeof(string_sink) == 12);
static_assert(offsetof(string_sink, pos) == 0);
static_assert(offsetof(string_sink, produced) == 4);
static_assert(offsetof(string_sink, limit) == 8);
