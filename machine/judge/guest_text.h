// Guest bytes in the tool's outputs: kept exactly in JSON, shown escaped on a terminal and in TAP, so that no
// text a guest logs can break a report, steer a terminal or pass for a line of the tool's own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovrask {

// The length of the well-formed UTF-8 sequence at s[i] (no overlong form, no
// surrogate, nothing past U+10FFFF), or 0 when the byte there starts none.
size_t utf8_sequence(std::string_view s, size_t i);
bool is_utf8(std::string_view s);

// JSON that any reader takes and that keeps every byte: a string member
// `KEY` whose bytes are not UTF-8 keeps its place with each byte that is not
// part of a well-formed sequence replaced by U+FFFD, and gains a sibling
// `KEY_bytes` with the exact bytes in lowercase hex. For an array of strings
// `KEY`, `KEY_bytes` is an array of the same length: the hex where the
// element is not UTF-8, null where it is (the element is then exact).
// Applied to the whole document, at any depth.
nlohmann::json lossless(nlohmann::json doc);

// One line for a terminal: every control byte (C0 with \n and \r, DEL), C1
// control and byte that is not UTF-8 shown as an escape (\n, \r, \t stays a
// tab, \x1b, \u009b), everything else as it is.
std::string escaped(std::string_view text);

// A guest's text as diagnostic lines: split at each \n, each piece escaped;
// a piece that begins as the tool's verdict line does ("VERDICT:") shows its
// first letter escaped, so that the one real verdict line is the tool's.
std::vector<std::string> escaped_lines(std::string_view text);

} // namespace tovrask
