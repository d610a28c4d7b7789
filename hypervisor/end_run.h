// The one line that ends every run, and the debug-exit code that goes with it.
#pragma once

#include <stdint.h>

#include "end_codes.h"

namespace hv {

const char* name_of(end_kind kind);

// "tovrask-hv: end KIND: TEXT" on the simulator log and COM1, then the
// debug-exit device, then cli; hlt for good.
[[noreturn]] void end_run(end_kind kind, const char* format, ...) __attribute__((format(printf, 2, 3)));
// "tovrask-hv: TEXT", a line that ends nothing.
void report(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace hv
