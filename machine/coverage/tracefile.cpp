// Instruction counts to lines, branches and functions, and runs added up.
#include "coverage/tracefile.h"

#include <algorithm>

namespace tovrask::coverage {

// Turns execution counts per address into line, function and branch records per source file, and
// adds up the records of several runs. trace_of walks the line table first, so a line whose code
// never ran still gets an entry with 0. It then places symbols and branches by looking up their
// addresses in the same table, and drops those that fall in no range. merge sums such results key
// by key.
tracefile trace_of(const line_table& lines, const symbol_table& symbols, const std::map<uint32_t, uint64_t>& counts,
                   const std::map<uint32_t, branch_count>& branches, const coverage_deadline& deadline) {
  tracefile t;
  size_t done = 0;
  for (auto& r : lines.ranges()) {
    if (++done % 4096 == 0) check_deadline(deadline, "while mapping the run to source lines");
    uint64_t most = 0;
    for (auto it = counts.lower_bound(r.begin); it != counts.end() && it->first < r.end; ++it) most = std::max(most, it->second);
    auto& c = t.files[lines.files()[r.file]].lines[r.line];
    // Several ranges can belong to one line, so the maximum is carried across them too: two ranges
    // that ran 5 and 3 times give 5, not 8.
    c = std::max(c, most);
  }
  for (auto& s : symbols.code_symbols()) {
    if (!s.size || s.name.empty()) continue; // lcov takes no function without a name
    const line_range* r = lines.at(s.address);
    if (!r) continue;
    auto it = counts.find(s.address);
    t.files[lines.files()[r->file]].functions[s.name] = {r->line, it == counts.end() ? 0 : it->second};
  }
  for (auto& [address, b] : branches) {
    const line_range* r = lines.at(address);
    if (!r) continue;
    auto it = counts.find(address);
    bool reached = it != counts.end() && it->second > 0;
    auto& f = t.files[lines.files()[r->file]];
    f.branches[{r->line, address, 0}] = reached ? std::optional(b.taken) : std::nullopt;
    f.branches[{r->line, address, 1}] = reached ? std::optional(b.not_taken) : std::nullopt;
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
    for (auto& [where, n] : f.branches) {
      auto& m = mine.branches[where];
      // A branch this run never reached leaves the total alone: none and none stay none, none and
      // 0 give 0, 2 and 3 give 5.
      if (n) m = m.value_or(0) + *n;
    }
  }
}

} // namespace tovrask::coverage
