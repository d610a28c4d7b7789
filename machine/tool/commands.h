// The tool's commands, each run on parsed options; each returns the process's exit code.
#pragma once

#include "request/carry_out.h"
#include "request/options.h"

namespace tovrask::tool {

// The commands read a run request and print what it came to.
using request::backend;
using request::finished_run;
using request::input_error;
using request::options;

// `tovrask run`: one run on the chosen backend, reported as text, JSON or TAP.
int run_command(const options& o);

// `tovrask debug`: a run under the machine's gdb stub with gdb attached, then the report.
int debug_command(const options& o);

// `tovrask faults`: every hypervisor-fault kind (guest mode) or host fault case (host mode).
int faults_command(const options& o);

} // namespace tovrask::tool
