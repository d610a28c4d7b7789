// A QEMU run's outcome in the in-process machine's own terms, so that one
// verdict (judge) and one set of reports serve both backends.
#pragma once

#include "core/elf_image.h"
#include "outcome.h"
#include "run/outcome.h"
#include "run_options.h"

namespace tovrask::qemu {

// The trace holds the simulator calls and test_main's entry and return in
// their order, symbolised with image (the run's kernel). QEMU counts no
// instructions: `instructions` stays 0.
tovrask::outcome to_machine_outcome(const qemu_outcome& run, const tovrask::elf_image& image);

// `tovrask run --backend qemu` in one call: the QEMU run in the machine's
// terms, QEMU's own record in its `qemu`. Throws qemu_error when QEMU
// cannot be started.
tovrask::outcome run_on_qemu(const run_options& options);

}  // namespace tovrask::qemu
