// The kernel's C-library-named routines under the names the host build gives them.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

extern "C" {
// Declares the kernel's own printing, string, memory and 64-bit division routines with C linkage
// and a kernel_ prefix, so that a test can call them beside the host library's functions of the
// same plain names.
int kernel_printf(const char* format, ...);
int kernel_vprintf(const char* format, va_list args);
int kernel_puts(const char* s);
int kernel_putchar(int c);
int kernel_sprintf(char* buffer, const char* format, ...);
int kernel_snprintf(char* buffer, size_t n, const char* format, ...);
int kernel_vsprintf(char* buffer, const char* format, va_list args);
int kernel_vsnprintf(char* buffer, size_t n, const char* format, va_list args);
size_t kernel_strlen(const char* s);
char* kernel_strchr(const char* s, int c);
char* kernel_strtok(char* s, const char* delimiters);
void* kernel_memcpy(void* dst, const void* src, size_t n);
void* kernel_memset(void* dst, int c, size_t n);
// The prefix goes before the full name, so __udivdi3 gets three underscores in a row.
uint64_t kernel___udivdi3(uint64_t a, uint64_t b);
uint64_t kernel___umoddi3(uint64_t a, uint64_t b);
int64_t kernel___divdi3(int64_t a, int64_t b);
int64_t kernel___moddi3(int64_t a, int64_t b);
uint64_t kernel___udivmoddi4(uint64_t a, uint64_t b, uint64_t* remainder);
}
