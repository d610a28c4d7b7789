// Lines of the hypervisor's own, through the simulator log and COM1, and the end of a run.
#include "end_run.h"

#include <stdarg.h>

#include "cpu.h"
#include "devices.h"
#include "output/sim.h"
#include "output/string_format.h"

namespace hv {

namespace {
void emit(const char* head, const char* format, va_list args) {
  char line[SIM_TEXT_SIZE];
  int used = snprintf(line, sizeof line, "%s%s", line_prefix, head);
  if (used < 0 || used >= static_cast<int>(sizeof line)) used = 0;
  vsnprintf(line + used, sizeof line - used, format, args);
  sim_print(line); // does nothing on a PC; the reference machine logs it
  serial_write(line);
  serial_write("\r\n");
}
} // namespace

const char* name_of(end_kind kind) {
  for (const end_name& e : end_names)
    if (e.kind == kind) return e.name;
  return "unknown";
}

void end_run(end_kind kind, const char* format, ...) {
  char head[48];
  snprintf(head, sizeof head, "end %s: ", name_of(kind));
  va_list args;
  va_start(args, format);
  emit(head, format, args);
  va_end(args);
  debug_exit(static_cast<uint32_t>(kind));
  cpu::halt_forever(); // a PC without the device
}

void report(const char* format, ...) {
  va_list args;
  va_start(args, format);
  emit("", format, args);
  va_end(args);
}

} // namespace hv
