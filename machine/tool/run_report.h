// A finished run as `run` and `debug` report it: text, JSON or TAP on stdout, the verdict's exit code.
#pragma once

#include <optional>

#include "outcome.h"
#include "run/machine.h"
#include "tool/options.h"

namespace tovrask::tool {

struct finished_run {
  outcome out;
  machine_config config;
  std::optional<qemu::qemu_outcome> raw; // QEMU's own record
};

// Prints the report the options ask for; the exit code.
int report_run(const options& o, const finished_run& r);

} // namespace tovrask::tool
