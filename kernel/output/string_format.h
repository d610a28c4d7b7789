// Formatting into caller-supplied string buffers.
#pragma once

#include <stdarg.h>
#include <stddef.h>

extern "C" {
int vsprintf(char* buffer, const char* format, va_list args);
int vsnprintf(char* buffer, size_t n, const char* format, va_list args);
int sprintf(char* buffer, const char* format, ...);
int snprintf(char* buffer, size_t n, const char* format, ...);
}
