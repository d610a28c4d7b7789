// Verdict words coloured for a terminal: when to colour (--color, NO_COLOR, TERM) and with which colour.
#pragma once

#include <string>
#include <string_view>

namespace tovrask::tool {

// --color's words.
inline constexpr std::string_view colour_choices[] = {"auto", "always", "never"};

// Whether to colour what goes to `fd`: "always" and "never" as they say;
// "auto" when `fd` is a terminal whose TERM is not "dumb" and NO_COLOR is
// unset or empty (no-color.org).
bool colour_wanted(const std::string& when, int fd);

// `word` (a verdict, "met", "UNMET", "SKIP", "no verdict", "not run") in its
// colour, reset after it; as it is when `on` is false.
std::string painted(std::string_view word, bool on);

} // namespace tovrask::tool
