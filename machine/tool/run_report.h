// A finished run as `run` and `debug` report it: text, JSON or TAP on stdout, the verdict's exit code.
#pragma once

#include "tool/backend_run.h"
#include "tool/options.h"

namespace tovrask::tool {

// The image, after the checks a run makes before it starts (settings that
// do not apply, the screenshot's file); throws input_error.
program checked_run(const options& o);

// Prints the report the options ask for; the exit code.
int report_run(const options& o, const finished_run& r);

} // namespace tovrask::tool
