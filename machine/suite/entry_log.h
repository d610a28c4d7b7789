// An entry's log file: the command line that makes the same run, the simulator log, the screen in host mode, the verdict.
#pragma once

#include <string>
#include <string_view>

#include "suite/runner.h"

namespace tovrask::suite {

// A word for the shell: as it is when it is safe, else in single quotes; a
// word with bytes a terminal acts on (control bytes, C1 controls, bytes that
// are not UTF-8) in bash's $'...', its bytes escaped as guest text is, so the
// line stays one line that runs the same run.
std::string shell_quoted(std::string_view word);

// "tovrask run ARGS... IMAGE", quoted for the shell.
std::string command_line(const entry& e);

// The whole log of one entry's run `r`, in the order above; `out` is null
// when the run could not be made or was not made.
std::string entry_log(const entry& e, const outcome* out, const result& r);

// The logs' folder, made afresh and marked as this command's: a previous
// one is moved to DIR.old first (and an older DIR.old removed); either is
// touched only when it holds this command's mark and nothing but the logs
// it wrote. An empty folder is taken as it is. Throws std::runtime_error,
// before anything moves, for a folder that is not ours.
void fresh_log_dir(const std::string& dir);

// A file that must not exist yet (nor be a link), written whole; throws
// std::runtime_error naming it.
void write_new_file(const std::string& path, std::string_view text);

// DIR/NAME.log; throws std::runtime_error when it cannot be written.
void write_entry_log(const std::string& dir, const std::string& name, const std::string& text);

} // namespace tovrask::suite
