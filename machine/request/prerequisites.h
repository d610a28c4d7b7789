// The programs a run needs besides this one, looked for before it starts, so a missing one is told apart from a broken run.
#pragma once

#include <string>

#include "request/options.h"

namespace tovrask::request {

// Empty when every program the run starts (the emulator for --backend qemu,
// grub-mkrescue and xorriso for an ISO made for the run) can be started;
// else why not, as one line: "qemu-system-i386 is not in PATH". A suite
// skips such an entry, as kernel test runners skip a test whose tools are
// not installed.
std::string missing_prerequisite(const options& o);

} // namespace tovrask::request
