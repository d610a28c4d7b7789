// A suite's results for programs: TAP on stdout, the JSON file, and files written whole or not at all.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "suite/runner.h"

namespace tovrask::suite {

// TAP version 13: per entry "ok N - name" when its expectation is met, the
// verdict, the expectation and the log as diagnostics after it.
std::string tap_text(const std::vector<result>& results);

// Per entry its name, groups, expectation, whether it was met, and its whole
// outcome as `tovrask run --json` gives it ("outcome"; null without a verdict).
nlohmann::json json_report(const std::vector<result>& results);

// Writes `path` as files::write_output_file does: a temporary beside it
// renamed over it, so a reader sees the old file or the whole new one; only
// a regular file (or the one a link points at) or a new file, never a device
// or a folder. Throws std::runtime_error.
void write_replacing(const std::string& path, std::string_view content);

} // namespace tovrask::suite
