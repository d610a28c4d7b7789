// The formatting engine behind every formatted text of the kernel.
#pragma once

#include <stdarg.h>
#include <stdint.h>

// Called once per output character, in output order; ch holds the byte
// sign-extended, so 0x80..0xFF arrive as -128..-1.
typedef void (*format_putc_fn)(void* putc_arg, int ch);

extern "C" {
void format_core(const char* fmt, va_list args, int default_radix,
                 format_putc_fn putc, void* putc_arg);
void emit_unsigned(uint32_t value, int radix, format_putc_fn putc, void* putc_arg);
void emit_hex8(uint32_t value, format_putc_fn putc, void* putc_arg);
}
