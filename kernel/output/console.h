// The line-buffered console that feeds the simulator log.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#define CONSOLE_LINE_SIZE 1024
// vprintf hands characters to the console in runs of at most this many.
#define PRINTF_STAGE_SIZE 128

extern "C" {
extern char console_line[CONSOLE_LINE_SIZE];
extern char* console_cursor;

int console_putbyte(int ch);
void console_putbytes(const char* bytes, int len);
int putchar(int c);
int puts(const char* s);

// The state of one vprintf call, in its frame.
struct printf_stage {
  char text[PRINTF_STAGE_SIZE];
  uint32_t used; // characters staged in text
};

void printf_stage_putc(void* stage, int ch);
void printf_stage_flush(printf_stage* stage);
int vprintf(const char* format, va_list args);
int printf(const char* format, ...);
}

static_assert(sizeof(printf_stage) == PRINTF_STAGE_SIZE + 4);
static_assert(offsetof(printf_stage, used) == PRINTF_STAGE_SIZE);
