// The "t" conversion of a 64-bit value: field form and pair form.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "format_render.h"

namespace {

constexpr uint64_t b123_a5 = 0x02461400;        // B = 0x123, A = 5; hi word irrelevant
constexpr uint64_t b123_a5_hi = 0xFFFFFFFF02461400; // the same with a full high word
constexpr uint64_t b7_a4f = 0x000F3C00;
constexpr uint64_t pair = 0x0123456789ABCDEF; // lo 0x89ABCDEF, hi 0x01234567

TEST(FormatTwoWord, ResultTable) {
  const render::row rows[] = {
      FORMAT_ROW("123.5", "%t", b123_a5),
      FORMAT_ROW("123.5", "%t", b123_a5_hi),
      FORMAT_ROW("[123.5]", "%#t", b123_a5),
      FORMAT_ROW("123.5", "%4t", b123_a5),
      FORMAT_ROW("  123. 5", "%8t", b123_a5),
      FORMAT_ROW("00123.05", "%08t", b123_a5),
      FORMAT_ROW("123.5   ", "%-8t", b123_a5),
      FORMAT_ROW("123.5   ", "%-08t", b123_a5),
      FORMAT_ROW("  [123. 5]", "%#10t", b123_a5),
      FORMAT_ROW("[00123.05]", "%#010t", b123_a5),
      FORMAT_ROW("[123.5]   ", "%#-10t", b123_a5),
      FORMAT_ROW("  7.4f", "%6t", b7_a4f),
      FORMAT_ROW("7ff.7f", "%t", uint64_t{0xFFFFFFFF}),
      FORMAT_ROW("0.0", "%t", uint64_t{0}),
      FORMAT_ROW("89abcdef:01234567", "%lt", pair),
      FORMAT_ROW("89abcdef:01234567", "%llt", pair),
      FORMAT_ROW("[89abcdef:01234567]", "%#lt", pair),
      FORMAT_ROW("   89abcdef:01234567", "%20lt", pair),
      FORMAT_ROW("   89abcdef:01234567", "%020lt", pair),
      FORMAT_ROW("89abcdef:01234567   ", "%-20lt", pair),
  };
  for (const render::row& r : rows) EXPECT_EQ(r.got, r.want) << r.call;
}

// Both forms take one 64-bit argument, whatever the size letters; widths
// at or below the natural length add nothing.
TEST(FormatTwoWord, ArgumentsAndNarrowWidths) {
  const render::row rows[] = {
      FORMAT_ROW("123.5|7", "%t|%d", b123_a5, 7),
      FORMAT_ROW("89abcdef:01234567|7", "%lt|%d", pair, 7),
      FORMAT_ROW("[89abcdef:01234567]", "%#19lt", pair),
      FORMAT_ROW(" [89abcdef:01234567]", "%#20lt", pair),
      FORMAT_ROW("[89abcdef:01234567] ", "%#-20lt", pair),
      FORMAT_ROW("89abcdef:01234567", "%5lt", pair),
      FORMAT_ROW("123.5", "%5t", b123_a5),
      FORMAT_ROW("123. 5", "%6t", b123_a5),
      FORMAT_ROW("7.4f", "%4t", b7_a4f),
      FORMAT_ROW("7.4f  ", "%-6t", b7_a4f),
      FORMAT_ROW("007.4f", "%06t", b7_a4f),
  };
  for (const render::row& r : rows) EXPECT_EQ(r.got, r.want) << r.call;
}

} // namespace
