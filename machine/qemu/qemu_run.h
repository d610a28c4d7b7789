// Runs the kernel image on qemu-system-i386 and reports what it did.
#pragma once

#include "outcome.h"
#include "run_options.h"

namespace tovrask::qemu {

// Starts QEMU (software emulation) halted, follows the kernel through the
// gdbstub from its entry (EAX = 0x2BADB002) with breakpoints at the
// simulator call sites and the jumps to self, and ends QEMU by its pid at
// the first spin, when QEMU ends by itself, or when the time bound passes.
// Throws qemu_error when the run cannot be set up at all.
qemu_outcome run_qemu(const run_options& options);

}  // namespace tovrask::qemu
