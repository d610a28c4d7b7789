// An entry's log file: the command line that makes the same run, the simulator log, the screen in host mode, the verdict.
#pragma once

#include <string>
#include <string_view>

#include "suite/runner.h"

namespace tovrask::suite {

// A word for a POSIX shell: as it is when it is safe, else in single quotes.
std::string shell_quoted(std::string_view word);

// "tovrask run ARGS... IMAGE", quoted for the shell.
std::string command_line(const entry& e);

// The whole log of one entry's run, in the order above; `out` is null when
// the run could not be made.
std::string entry_log(const entry& e, const outcome* out, const std::optional<judgement>& judged, const std::string& error, bool met);

// The logs' folder, made afresh: a previous one is moved to DIR.old first
// (and an older DIR.old removed); either is touched only when it holds
// nothing but NAME.log files. Throws std::runtime_error.
void fresh_log_dir(const std::string& dir);

// DIR/NAME.log; throws std::runtime_error when it cannot be written.
void write_entry_log(const std::string& dir, const std::string& name, const std::string& text);

} // namespace tovrask::suite
