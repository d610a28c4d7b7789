// The known name nearest a mistyped one, for "did you mean" in every refusal of a name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrask::request {

// Edits (insert, delete, replace, swap two neighbours) that turn a into b.
size_t edit_distance(std::string_view a, std::string_view b);

// The candidate fewest edits from `typed`, when it is close enough to be
// what was meant: at most two edits, or a third of the longer name, and
// fewer edits than `typed` has characters. The first of equals wins.
std::optional<std::string> nearest_name(std::string_view typed, const std::vector<std::string>& candidates);

// " (did you mean NAME?)" for the nearest candidate, or "" when none is near.
std::string did_you_mean(std::string_view typed, const std::vector<std::string>& candidates);

} // namespace tovrask::request
