// The report's last step: a report that did not reach standard output (a full disk) fails the
// command, since a verdict nobody can read is no verdict.
#pragma once

namespace tovrask::tool {

// Exit status of a write error on standard output: 4, as for every failure
// of the tool itself that leaves the run without a reported verdict.
inline constexpr int exit_output_failed = 4;

// Flushes standard output; returns `code` when everything written reached
// it, otherwise says so on standard error and returns exit_output_failed.
int flushed(int code);

// One line on standard error, "tovrask: " and the text escaped (it may hold
// bytes from the image or from QEMU's output).
void complain(const char* text);

} // namespace tovrask::tool
