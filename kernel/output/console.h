// The line-buffered console that feeds the simulator log.
#pragma once

#include <stdarg.h>

#define CONSOLE_LINE_SIZE 1024

extern "C" {
extern char console_line[CONSOLE_LINE_SIZE];
extern char* console_cursor;

int console_putbyte(int ch);
void console_putbytes(const char* bytes, int len);
int putchar(int c);
int puts(const char* s);
int vprintf(const char* format, va_list args);
int printf(const char* format, ...);
}
