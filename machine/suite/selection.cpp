// Selecting a suite's entries and cutting the selection into shards.
#include "suite/selection.h"

#include <fnmatch.h>

#include <algorithm>
#include <charconv>

#include "request/nearest_name.h"

namespace tovrask::suite {

// A request becomes the list of entries to run. The text of a shard is parsed into index and
// count, which select receives as the request's slice. select refuses a contradictory or unmatched
// request first, then filters in file order and cuts the slice last. The pointers it returns refer
// to the suite's own entries, so they hold only while that vector stays in place.
shard shard_named(std::string_view text) {
  auto slash = text.find('/');
  auto number = [](std::string_view s, unsigned& out) {
    // from_chars succeeds on a leading number and stops there, so the end check is what refuses
    // "2/4x"; an overflow sets ec.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return !s.empty() && ec == std::errc() && p == s.data() + s.size();
  };
  shard s{};
  if (slash == std::string_view::npos || !number(text.substr(0, slash), s.index) || !number(text.substr(slash + 1), s.count) ||
      s.count == 0 || s.index == 0 || s.index > s.count)
    throw std::invalid_argument("--shard takes K/N with 1 <= K <= N, e.g. 2/4, not " + std::string(text));
  return s;
}

std::vector<const entry*> select(const suite& s, const selection_request& r) {
  auto named = [&](const entry& e) {
    return std::any_of(r.globs.begin(), r.globs.end(), [&](auto& g) { return fnmatch(g.c_str(), e.name.c_str(), 0) == 0; });
  };
  auto grouped = [&](const entry& e) { return std::any_of(r.groups.begin(), r.groups.end(), [&](auto& g) { return e.in_group(g); }); };
  if (r.all && (!r.globs.empty() || !r.groups.empty()))
    throw std::invalid_argument("-a selects every entry: give it without NAME-GLOB or -g");
  std::vector<std::string> names, groups;
  for (auto& e : s.entries) {
    names.push_back(e.name);
    groups.insert(groups.end(), e.groups.begin(), e.groups.end());
  }
  // Each glob is tried against the whole suite, nodefault entries included, and apart from the
  // groups: a glob and a group that share no entry pass, and the selection is empty.
  for (auto& g : r.globs)
    if (std::none_of(s.entries.begin(), s.entries.end(), [&](auto& e) { return fnmatch(g.c_str(), e.name.c_str(), 0) == 0; }))
      throw std::invalid_argument("no entry of " + s.path + " is named " + g + request::did_you_mean(g, names));
  for (auto& g : r.groups)
    if (std::none_of(s.entries.begin(), s.entries.end(), [&](auto& e) { return e.in_group(g); }))
      throw std::invalid_argument("no entry of " + s.path + " is in the group " + g + request::did_you_mean(g, groups));

  std::vector<const entry*> chosen;
  for (auto& e : s.entries) {
    bool in = r.all                                 ? true
              : r.globs.empty() && r.groups.empty() ? !e.in_group("nodefault")
                                                  : (r.globs.empty() || named(e)) && (r.groups.empty() || grouped(e));
    if (in) chosen.push_back(&e);
  }
  if (!r.slice) return chosen;
  std::vector<const entry*> part;
  // 2/4 of ten entries takes positions 1, 5 and 9. An index beyond the selection's size gives an
  // empty part.
  for (size_t i = r.slice->index - 1; i < chosen.size(); i += r.slice->count) part.push_back(chosen[i]);
  return part;
}

} // namespace tovrask::suite
