// Instruction counts to lines and functions, and the tracefile's text.
#include "coverage/tracefile.h"

#include <algorithm>

namespace tovrask::coverage {

tracefile trace_of(const line_table& lines, const symbol_table& symbols, const std::map<uint32_t, uint64_t>& counts) {
  tracefile t;
  for (auto& r : lines.ranges()) {
    uint64_t most = 0;
    for (auto it = counts.lower_bound(r.begin); it != counts.end() && it->first < r.end; ++it) most = std::max(most, it->second);
    auto& c = t.files[lines.files()[r.file]].lines[r.line];
    c = std::max(c, most);
  }
  for (auto& s : symbols.code_symbols()) {
    if (!s.size) continue;
    const line_range* r = lines.at(s.address);
    if (!r) continue;
    auto it = counts.find(s.address);
    t.files[lines.files()[r->file]].functions[s.name] = {r->line, it == counts.end() ? 0 : it->second};
  }
  return t;
}

void tracefile::merge(const tracefile& other) {
  for (auto& [path, f] : other.files) {
    auto& mine = files[path];
    for (auto [line, n] : f.lines) mine.lines[line] += n;
    for (auto& [name, fn] : f.functions) {
      auto& m = mine.functions[name];
      m.line = fn.line;
      m.count += fn.count;
    }
  }
}

tracefile tracefile::parse(std::string_view text) {
  tracefile t;
  file_coverage* f = nullptr;
  auto number = [](std::string_view s) { return std::stoull(std::string(s)); };
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon), value = line.substr(colon + 1);
    auto comma = value.find(',');
    if (key == "SF") f = &t.files[std::string(value)];
    if (!f || comma == std::string_view::npos) continue;
    if (key == "DA") f->lines[uint32_t(number(value.substr(0, comma)))] = number(value.substr(comma + 1));
    else if (key == "FN") f->functions[std::string(value.substr(comma + 1))].line = uint32_t(number(value.substr(0, comma)));
    else if (key == "FNDA") f->functions[std::string(value.substr(comma + 1))].count = number(value.substr(0, comma));
  }
  return t;
}

std::string tracefile::text(const std::string& test_name) const {
  std::string out;
  auto add = [&out](auto&&... parts) { ((out += parts), ...); };
  for (auto& [path, f] : files) {
    add("TN:", test_name, "\n", "SF:", path, "\n");
    // lcov lists functions by line.
    std::multimap<uint32_t, const std::string*> by_line;
    for (auto& [name, fn] : f.functions) by_line.emplace(fn.line, &name);
    for (auto& [line, name] : by_line) add("FN:", std::to_string(line), ",", *name, "\n");
    size_t hit_functions = 0;
    for (auto& [line, name] : by_line) {
      uint64_t n = f.functions.at(*name).count;
      hit_functions += n > 0;
      add("FNDA:", std::to_string(n), ",", *name, "\n");
    }
    add("FNF:", std::to_string(f.functions.size()), "\n", "FNH:", std::to_string(hit_functions), "\n");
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
