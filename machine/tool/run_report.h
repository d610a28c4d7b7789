// A finished run as `run` and `debug` report it: text, JSON or TAP on stdout, the verdict's exit code.
#pragma once

#include "tool/commands.h"

namespace tovrask::tool {

// Prints the report the options ask for; the exit code.
int report_run(const options& o, const finished_run& r);

} // namespace tovrask::tool
