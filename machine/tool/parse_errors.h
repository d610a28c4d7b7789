// A command-line mistake told in the tool's own words: what was wrong, the nearest valid name, and where help is.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

namespace tovrask::tool {

// The one line (without "tovrask: ") for a parse error of `app`'s command
// line: an unknown command or option with the nearest valid one, a value
// refused with its reason, and the command's --help to read.
std::string parse_error_message(const CLI::App& app, const CLI::ParseError& e);

} // namespace tovrask::tool
