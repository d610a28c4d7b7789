// A QEMU run's outcome in the in-process machine's own terms, so that one
// verdict (judge) and one set of reports serve both backends.
#pragma once

#include "elf_image.h"
#include "outcome.h"
#include "run/outcome.h"

namespace tovrask::qemu {

// The trace holds the simulator calls and test_main's entry and return in
// their order, symbolised with image (the run's kernel). QEMU counts no
// instructions: `instructions` stays 0.
tovrask::outcome to_machine_outcome(const qemu_outcome& run, const elf_image& image);

}  // namespace tovrask::qemu
