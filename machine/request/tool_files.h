// Where the tool's own files are: PREFIX/share/tovrask beside an installed tool, the build tree otherwise.
#pragma once

#include <optional>
#include <string>

namespace tovrask::request {

// The installed tool's data folder, found from the running executable
// (/proc/self/exe, its links resolved): BIN/../share/tovrask as the install
// lays it out, when that folder is there. None for the tool run from its
// build tree (even with a prefix installed into it) and for test programs:
// they take the build's own files.
std::optional<std::string> installed_data_dir();

// `name` in the installed data folder when the tool is installed, else
// `build_path` (the build tree's file, compiled in). An installed tool never
// falls back to the build tree: a file missing from its prefix is named there.
std::string tool_file(const std::string& name, const std::string& build_path);

} // namespace tovrask::request
