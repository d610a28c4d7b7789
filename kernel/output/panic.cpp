// The fatal stop: the message to the log directly, then through the console.
#include "output/console.h"
#include "output/panic.h"
#include "output/sim.h"
#include "x86/cpu.h"

extern "C" [[noreturn]] void panic(const char* format, ...) {
  disable_interrupts(); // before anything is printed
  va_list args;
  va_start(args, format);
  sim_vprintf(format, args);
  va_end(args);
  // The console's copy follows whatever unfinished line it already holds;
  // the newline sends both to the log as one text.
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  printf("\n");
  spin_forever(); // interrupts stay off; the processor is not halted
}
