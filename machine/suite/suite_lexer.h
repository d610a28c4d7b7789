// The suite file's lexer: lines as entries' headers, key = value settings and comments; names, groups and quoted values checked.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "judge/verdict.h"

namespace tovrask::suite {

std::string_view trim(std::string_view s);

// A regular file of bounded size, read as the tool reads every file it is
// given (machine/files); throws std::runtime_error "WHAT PATH: why".
std::string read_whole(const std::string& path, const std::string& what);

// Why a name cannot be an entry's (it names a log file), or empty.
std::string bad_name(std::string_view n);
// Why a word cannot be a group's name, or empty.
std::string bad_group(std::string_view g);
// The blank-separated words of a groups value, in order.
std::vector<std::string> words_of(std::string_view value);

// "PASS", ..., "HOST-END" to a verdict.
std::optional<verdict> verdict_named(std::string_view name);

// A value of a `key = value` line: as written between the blanks, or, in
// double quotes, with the escapes \\ \" \t \n \r \xHH. Throws
// std::invalid_argument on a bad quoted value.
std::string unquoted_value(std::string_view raw);

} // namespace tovrask::suite
