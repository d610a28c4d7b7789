// The "s" conversion: precision, width, justification and null pointers.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "format_render.h"

namespace {

constexpr const char* null_text = nullptr;

TEST(FormatString, ResultTable) {
  const render::row rows[] = {
      FORMAT_ROW("abcdef", "%s", "abcdef"),
      FORMAT_ROW("  abcdef", "%8s", "abcdef"),
      FORMAT_ROW("abcdef  ", "%-8s", "abcdef"),
      FORMAT_ROW("abc", "%.3s", "abcdef"),
      FORMAT_ROW("     abc", "%8.3s", "abcdef"),
      FORMAT_ROW("abc     ", "%-8.3s", "abcdef"),
      FORMAT_ROW("abcdef", "%.s", "abcdef"),
      FORMAT_ROW("", "%.0s", "abcdef"),
      FORMAT_ROW("abcdef", "%.*s", -1, "abcdef"),
      FORMAT_ROW("", "%.*s", -5, "abcdef"),
      FORMAT_ROW("     abcd", "%-*.*s", -9, 4, "abcdef"),
      FORMAT_ROW("", "%s", null_text),
      FORMAT_ROW("     ", "%5s", null_text),
      FORMAT_ROW("      ab", "%08s", "ab"),
  };
  for (const render::row& r : rows) EXPECT_EQ(r.got, r.want) << r.call;
}

// Width shorter than the text, flags that do not apply to "s", and a
// negative "*" precision under a width: the fill counts what is printed.
TEST(FormatString, FillEdges) {
  const render::row rows[] = {
      FORMAT_ROW("abcdef", "%3s", "abcdef"),
      FORMAT_ROW("abcdef", "%-3s", "abcdef"),
      FORMAT_ROW("   ", "%3s", ""),
      FORMAT_ROW("abc", "%+#3s", "abc"),
      FORMAT_ROW("    ", "%4.*s", -5, "abcdef"),
      FORMAT_ROW("    ", "%-4.*s", -5, "abcdef"),
      FORMAT_ROW("ab  ", "%-04s", "ab"),
      FORMAT_ROW("[ab]", "[%.2s]", "ab"),
      FORMAT_ROW("  ab", "%4.9s", "ab"),
  };
  for (const render::row& r : rows) EXPECT_EQ(r.got, r.want) << r.call;
}

// A precision bounds every read of the text: a buffer without a NUL within
// the precision is never read past (ASan reports the first stray byte).
TEST(FormatString, PrecisionBoundsTheReads) {
  const struct {
    const char* format;
    const char* want;
  } cases[] = {
      {"%.3s", "abc"},
      {"%8.3s", "     abc"},
      {"%-8.3s", "abc     "},
  };
  for (const auto& c : cases) {
    std::unique_ptr<char[]> unterminated(new char[3]);
    std::memcpy(unterminated.get(), "abc", 3);
    EXPECT_EQ(render::text(c.format, unterminated.get()), c.want) << c.format;
  }
}

} // namespace
