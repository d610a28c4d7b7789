// Which entries of a suite run: names by glob, groups, `nodefault`, and one shard of the result.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "suite/suite_file.h"

namespace tovrask::suite {

struct shard {
  unsigned index, count; // the index-th (from 1) of count slices
};

// "K/N" with 1 <= K <= N; throws std::invalid_argument.
shard shard_named(std::string_view text);

struct selection_request {
  std::vector<std::string> globs;  // fnmatch(3) patterns on names
  std::vector<std::string> groups;
  std::optional<shard> slice;
  bool all = false; // every entry, nodefault ones too; not with globs or groups
};

// Without globs and groups: every entry outside the group `nodefault`.
// Otherwise the entries whose name matches a glob (when globs are given)
// and that are in a named group (when groups are given), `nodefault` or
// not. Then the shard: the entries at positions K-1, K-1+N, ... of that
// selection, so the N shards are disjoint and cover it. In file order.
// Throws std::invalid_argument for a glob that matches no entry or a group
// no entry has (a typo must not pass as an empty run), and for `all` beside
// globs or groups.
std::vector<const entry*> select(const suite& s, const selection_request& r);

} // namespace tovrask::suite
