// The console's byte output: a line buffer that goes to the log at each newline.
#include "output/console.h"
#include "output/sim.h"

extern "C" {

constinit char console_line[CONSOLE_LINE_SIZE] = {};
constinit char* console_cursor = console_line;

// The newline is never stored. Printing the line nests a whole formatting
// run (sim_printf) inside whatever vprintf brought us here; it only reads
// console_line, and the cursor moves back after it has returned.
int console_putbyte(int ch) {
  const char byte = static_cast<char>(ch);
  if (byte == '\n') {
    *console_cursor = '\0';
    sim_printf("%s", console_line);
    console_cursor = console_line;
  } else if (console_cursor < console_line + CONSOLE_LINE_SIZE - 1) {
    *console_cursor++ = byte;
  }
  return static_cast<signed char>(byte);
}

void console_putbytes(const char* bytes, int len) {
  for (int i = 0; i < len; ++i) console_putbyte(static_cast<signed char>(bytes[i]));
}

int putchar(int c) { return console_putbyte(static_cast<signed char>(c)) & 0xFF; }

int puts(const char* s) {
  for (; *s != '\0'; ++s) putchar(*s);
  putchar('\n');
  return 0;
}

} // extern "C"
