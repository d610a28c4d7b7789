// A finished run as `run` and `debug` report it: text, JSON or TAP on stdout, the verdict's exit code.
#pragma once

#include "request/qemu_gdb.h"
#include "tool/commands.h"

namespace tovrask::tool {

// Prints the report the options ask for; the exit code.
int report_run(const options& o, const finished_run& r, const program* replayable = nullptr);

// A run served to gdb on QEMU, which has no verdict: text or JSON (TAP is
// refused before it runs); exit status 4.
int report_served(const options& o, const request::served_guest_run& r);

} // namespace tovrask::tool
