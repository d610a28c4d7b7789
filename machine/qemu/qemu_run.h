// Runs the kernel image on qemu-system-i386 and tells what it did in the machine's outcome.
#pragma once

#include "qemu_end.h"
#include "run_options.h"

namespace tovrask::qemu {

// Starts QEMU (software emulation) halted, follows the kernel through the
// gdbstub from its entry (EAX = 0x2BADB002) with breakpoints at the
// simulator call sites and the jumps to self, and ends QEMU by its pid at
// the first spin, when QEMU ends by itself, or when the time bound passes.
// The outcome is the in-process machine's, of a host run: one verdict
// (judge) and one set of reports serve both. Its trace holds the simulator
// calls, test_main's entry and return and the double fault's delivery in
// their order; QEMU counts no instructions, so `instructions` stays 0;
// QEMU's own record is its `qemu`. Throws qemu_error when the run cannot
// be set up at all.
tovrask::outcome run_qemu(const run_options& options);

}  // namespace tovrask::qemu
