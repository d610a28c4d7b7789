// The tracefile as lcov reads it: one record per source file, fields escaped so that no path or name can break one.
#include "coverage/tracefile.h"

#include <cstdio>

#include "core/hex.h"

namespace tovrask::coverage {

// Writes coverage as lcov text and reads it back. text() passes names and paths through
// lcov_field, so the newlines and commas that structure a record cannot come from the data, and
// parse() can split on them before it calls unescaped. The totals text() writes are skipped on
// reading, since they follow from the other lines.
std::string lcov_field(std::string_view text, bool is_name) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F || c == '\\' || (is_name && c == ',')) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += char(c);
    }
  }
  return out;
}

namespace {

// lcov_field undone; anything that is not one of its escapes stays as it is.
std::string unescaped(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    int hi = -1, lo = -1;
    // Three characters must follow the backslash. The decoded byte is not scanned again, so a name
    // holding the literal text \x41 is written as \x5cx41 and comes back unchanged.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && (hi = hex_digit_value(s[i + 2])) >= 0 && (lo = hex_digit_value(s[i + 3])) >= 0) {
      out += char(hi << 4 | lo);
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

} // namespace

tracefile tracefile::parse(std::string_view text) {
  tracefile t;
  // The record that the latest SF line opened; data lines before the first SF are ignored.
  // std::map does not move its elements, so the pointer stays good while later files are added.
  file_coverage* f = nullptr;
  // std::stoull throws when a field holds no number or one too large, and parse lets that
  // exception through to its caller.
  auto number = [](std::string_view s) { return std::stoull(std::string(s)); };
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon), value = line.substr(colon + 1);
    auto comma = value.find(',');
    if (key == "SF") f = &t.files[unescaped(value)];
    if (!f || comma == std::string_view::npos) continue;
    std::string_view first = value.substr(0, comma), rest = value.substr(comma + 1);
    if (key == "DA") f->lines[uint32_t(number(first))] = number(rest);
    else if (key == "FN") f->functions[unescaped(rest)].line = uint32_t(number(first));
    else if (key == "FNDA") f->functions[unescaped(rest)].count = number(first);
    else if (key == "BRDA") {
      // For "BRDA:12,4096,1,7" first is "12" and rest is "4096,1,7", so c2 is 4 and c3 is 6: the
      // key becomes (12, 4096, 1) and taken is "7".
      auto c2 = rest.find(','), c3 = c2 == std::string_view::npos ? c2 : rest.find(',', c2 + 1);
      if (c3 == std::string_view::npos) continue;
      std::string_view taken = rest.substr(c3 + 1);
      f->branches[{uint32_t(number(first)), uint32_t(number(rest.substr(0, c2))), uint32_t(number(rest.substr(c2 + 1, c3 - c2 - 1)))}] =
          taken == "-" ? std::nullopt : std::optional(number(taken));
    }
  }
  return t;
}

std::string tracefile::text(const std::string& test_name) const {
  std::string out;
  auto add = [&out](auto&&... parts) { ((out += parts), ...); };
  for (auto& [path, f] : files) {
    add("TN:", lcov_field(test_name, false), "\n", "SF:", lcov_field(path, false), "\n");
    // lcov lists functions by line.
    std::multimap<uint32_t, const std::string*> by_line;
    for (auto& [name, fn] : f.functions) by_line.emplace(fn.line, &name);
    for (auto& [line, name] : by_line) add("FN:", std::to_string(line), ",", lcov_field(*name, true), "\n");
    size_t hit_functions = 0;
    for (auto& [line, name] : by_line) {
      uint64_t n = f.functions.at(*name).count;
      hit_functions += n > 0;
      add("FNDA:", std::to_string(n), ",", lcov_field(*name, true), "\n");
    }
    add("FNF:", std::to_string(f.functions.size()), "\n", "FNH:", std::to_string(hit_functions), "\n");
    if (!f.branches.empty()) {
      size_t hit_branches = 0;
      for (auto& [where, n] : f.branches) {
        auto [line, block, branch] = where;
        // A branch never reached ("-") and one reached but not taken (0) are written differently,
        // yet neither counts as hit.
        hit_branches += n && *n > 0;
        add("BRDA:", std::to_string(line), ",", std::to_string(block), ",", std::to_string(branch), ",", n ? std::to_string(*n) : "-", "\n");
      }
      add("BRF:", std::to_string(f.branches.size()), "\n", "BRH:", std::to_string(hit_branches), "\n");
    }
    size_t hit_lines = 0;
    for (auto [line, n] : f.lines) {
      hit_lines += n > 0;
      add("DA:", std::to_string(line), ",", std::to_string(n), "\n");
    }
    add("LF:", std::to_string(f.lines.size()), "\n", "LH:", std::to_string(hit_lines), "\n", "end_of_record\n");
  }
  return out;
}

} // namespace tovrask::coverage
