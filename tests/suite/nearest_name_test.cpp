// The nearest-name rule behind every "did you mean": distances, the closeness bound, ties.
#include <gtest/gtest.h>

#include "request/nearest_name.h"

namespace {

using tovrask::request::edit_distance;
using tovrask::request::nearest_name;

TEST(nearest_name, edit_distance_counts_inserts_deletes_replacements_and_swaps) {
  struct row {
    const char *a, *b;
    size_t d;
  } rows[] = {
      {"", "", 0},         {"", "abc", 3},          {"abc", "", 3},           {"timeout", "timeout", 0},
      {"timout", "timeout", 1}, {"timeoutt", "timeout", 1}, {"tineout", "timeout", 1}, {"tiemout", "timeout", 1}, // a swap is one edit
      {"ab", "ba", 1},     {"abc", "cab", 2},       {"kitten", "sitting", 3}, {"run", "xyz", 3},
  };
  for (auto& r : rows) {
    EXPECT_EQ(edit_distance(r.a, r.b), r.d) << r.a << " / " << r.b;
    EXPECT_EQ(edit_distance(r.b, r.a), r.d) << r.b << " / " << r.a;
  }
}

TEST(nearest_name, only_a_name_close_enough_to_be_meant_is_offered) {
  const std::vector<std::string> names = {"run", "faults", "debug", "suite", "timeout", "time", "eax-clobbered"};
  struct row {
    const char* typed;
    std::optional<std::string> nearest;
  } rows[] = {
      {"rn", "run"},          {"fualts", "faults"},   {"timout", "timeout"},  {"tim", "time"},
      {"eax-clobered", "eax-clobbered"},                 {"eaxclobber", "eax-clobbered"}, // three edits in thirteen
      {"xyz", std::nullopt},  {"x", std::nullopt},    {"help", std::nullopt}, {"suit", "suite"},
      {"run", std::nullopt},  // an exact name is not a mistake to correct
      {"", std::nullopt},
      {"timeo", "time"},      // the fewest edits wins
  };
  for (auto& r : rows) EXPECT_EQ(nearest_name(r.typed, names), r.nearest) << r.typed;
  EXPECT_EQ(nearest_name("ab", {"ac", "ad"}), "ac"); // the first of equals
  EXPECT_EQ(nearest_name("ab", {}), std::nullopt);
}

} // namespace
