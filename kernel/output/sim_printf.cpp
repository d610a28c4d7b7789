// Formatted text for the simulator log: one operation per call.
#include "output/sim.h"
#include "output/string_format.h"

extern "C" {

// The buffer lives in this frame, so the log works before any allocator
// and from inside its failed checks; text past 254 characters is dropped.
void sim_vprintf(const char* format, va_list args) {
  char text[SIM_TEXT_SIZE];
  vsnprintf(text, sizeof text, format, args);
  sim_print(text);
}

void sim_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  sim_vprintf(format, args);
  va_end(args);
}

} // extern "C"
