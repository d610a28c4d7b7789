// Selection: the default leaves out nodefault, globs and groups narrow it, shards split it into disjoint covering slices.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "suite/selection.h"

namespace {

using namespace tovrask::suite;

// Parsed once on first use, and the static keeps the returned reference valid for every test. The
// sections name no image, so the override supplies one. The plain entry has no group at all, so
// only the default, a glob or -a can reach it.
const suite& sample() {
  static const suite s = [] {
    overrides over;
    over.image = TOVRASK_IMAGE;
    return parse_suite("[guest-a]\ngroups = guest\n"
                       "[guest-b]\ngroups = guest slow\n"
                       "[host-a]\nmode = host\ngroups = host\n"
                       "[host-b]\nmode = host\ngroups = host nodefault\n"
                       "[qemu-a]\nmode = host\nbackend = qemu\ngroups = qemu nodefault\n"
                       "[plain]\n",
                       "sample.suite", over);
  }();
  return s;
}

// Keeps order and duplicates, so comparing two of these lists also checks the sequence of the
// selection and not just its members.
std::vector<std::string> names(const std::vector<const entry*>& v) {
  std::vector<std::string> n;
  for (auto* e : v) n.push_back(e->name);
  return n;
}

// Expected names stand in the order of the sample's sections. In the last row the glob matches
// guest-a, host-a and qemu-a while the group holds only guest-b: each matches something, so the
// empty overlap is a valid result and not an error.
TEST(selection, globs_groups_and_nodefault) {
  struct row {
    std::vector<std::string> globs, groups;
    std::vector<std::string> expected;
    bool all = false;
  } rows[] = {
      {{}, {}, {"guest-a", "guest-b", "host-a", "host-b", "qemu-a", "plain"}, true}, // -a: nodefault ones too
      {{}, {}, {"guest-a", "guest-b", "host-a", "plain"}},
      {{"host-*"}, {}, {"host-a", "host-b"}}, // named: nodefault runs too
      {{"qemu-a"}, {}, {"qemu-a"}},
      {{"*"}, {}, {"guest-a", "guest-b", "host-a", "host-b", "qemu-a", "plain"}},
      {{"guest-?", "plain"}, {}, {"guest-a", "guest-b", "plain"}},
      {{"[gp]*"}, {}, {"guest-a", "guest-b", "plain"}},
      {{}, {"host"}, {"host-a", "host-b"}}, // its group selected: nodefault runs too
      {{}, {"nodefault"}, {"host-b", "qemu-a"}},
      {{}, {"guest", "qemu"}, {"guest-a", "guest-b", "qemu-a"}},
      {{"*-b"}, {"host"}, {"host-b"}}, // both narrow
      {{"*-a"}, {"slow"}, {}},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.globs) + " " + testing::PrintToString(r.groups));
    EXPECT_EQ(names(select(sample(), {r.globs, r.groups, std::nullopt, r.all})), r.expected);
  }
}

// A glob or group without a single match throws, unlike two that match but do not overlap. Asking
// for all entries excludes any narrowing, even by a name that exists.
TEST(selection, a_glob_or_group_that_matches_nothing_is_refused) {
  EXPECT_THROW(select(sample(), {{"no-such-*"}, {}, std::nullopt}), std::invalid_argument);
  EXPECT_THROW(select(sample(), {{}, {"no-such-group"}, std::nullopt}), std::invalid_argument);
  EXPECT_THROW(select(sample(), {{"guest-a"}, {}, std::nullopt, true}), std::invalid_argument); // -a beside a glob
  EXPECT_THROW(select(sample(), {{}, {"host"}, std::nullopt, true}), std::invalid_argument);
}

TEST(selection, shards_are_disjoint_and_cover_the_selection) {
  for (auto& req : {selection_request{}, selection_request{{"*"}, {}, {}}, selection_request{{}, {"host"}, {}}}) {
    auto whole = names(select(sample(), req));
    // Going two past the size of the selection covers shards with nothing to run: the host group
    // has two entries, so 3/4 and 4/4 must come back empty without throwing.
    for (unsigned n = 1; n <= whole.size() + 2; ++n) {
      std::vector<std::string> together;
      for (unsigned k = 1; k <= n; ++k) {
        auto r = req;
        r.slice = shard{k, n};
        auto part = names(select(sample(), r));
        EXPECT_EQ(part, names(select(sample(), r))) << "the same every time";
        together.insert(together.end(), part.begin(), part.end());
      }
      // Joined slices are not in suite order: four entries in two shards give positions 0, 2, 1,
      // 3. Sorting both sides removes that difference but keeps duplicates, so a doubled entry
      // still fails.
      std::sort(together.begin(), together.end());
      auto expected = whole;
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(together, expected) << n << " shards"; // no entry twice, none left out
    }
  }
  selection_request r;
  r.slice = shard{2, 3};
  // The default selection has four entries at positions 0 to 3, so position 4 is past the end and
  // one name remains.
  EXPECT_EQ(names(select(sample(), r)), (std::vector<std::string>{"guest-b"})); // positions 1, 4, ...: round robin
}

// The index counts from 1 up to and including the count, and the whole text must match, so a
// leading space or a third number is refused. Rows marked bad leave k and n unread.
TEST(selection, shard_text) {
  struct row {
    const char* text;
    bool good;
    unsigned k, n;
  } rows[] = {{"1/1", true, 1, 1}, {"3/4", true, 3, 4}, {"10/10", true, 10, 10}, {"0/4", false, 0, 0}, {"5/4", false, 0, 0},
              {"1/0", false, 0, 0}, {"1", false, 0, 0},      {"a/b", false, 0, 0},  {"1/2/3", false, 0, 0}, {"-1/2", false, 0, 0},
              {"", false, 0, 0},    {" 1/2", false, 0, 0}};
  for (auto& r : rows) {
    SCOPED_TRACE(r.text);
    if (!r.good) {
      EXPECT_THROW(shard_named(r.text), std::invalid_argument);
      continue;
    }
    auto s = shard_named(r.text);
    EXPECT_EQ(s.index, r.k);
    EXPECT_EQ(s.count, r.n);
  }
}

} // namespace
