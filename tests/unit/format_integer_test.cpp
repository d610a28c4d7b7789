// Integer conversions: signs, prefixes, fill, sizes and radixes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "format_render.h"

namespace {

// The rows arrive with got already rendered, since FORMAT_ROW and RADIX_ROW call the engine while
// the list is built. EXPECT_EQ goes on after a mismatch, so one run reports each bad row, named by
// r.call.
void expect_rows(const std::vector<render::row>& rows) {
  for (const render::row& r : rows) EXPECT_EQ(r.got, r.want) << r.call;
}

// Rules the rows pin down: "+" beats the space flag, unsigned conversions ignore "+", and a
// precision does not change an integer. "z" prints signed hex. A negative "*" width means
// left-justified in its absolute value, with or without "-". The value 0 gets no prefix.
TEST(FormatInteger, ResultTable) {
  // "p" writes a literal 0x and then at least eight zero-filled digits; a width in the format is
  // dropped, so %12p still gives ten characters. With "#" a second 0x counts toward the eight: 0x,
  // then 0x001234.
  expect_rows({
      FORMAT_ROW("+5", "%+d", 5),
      FORMAT_ROW("+5", "% +d", 5),
      FORMAT_ROW("+5", "%+ d", 5),
      FORMAT_ROW(" 5", "% d", 5),
      FORMAT_ROW("-5", "%+d", -5),
      FORMAT_ROW("5", "%+u", 5),
      FORMAT_ROW("4294967291", "%u", -5),
      FORMAT_ROW("ff", "%X", 255),
      FORMAT_ROW("0xff", "%#x", 255),
      FORMAT_ROW("0", "%#x", 0),
      FORMAT_ROW("0", "%#o", 0),
      FORMAT_ROW("010", "%#o", 8),
      FORMAT_ROW("-ff", "%z", -255),
      FORMAT_ROW("-0xff", "%#z", -255),
      FORMAT_ROW("+ff", "%+z", 255),
      FORMAT_ROW("      ab", "%8x", 0xAB),
      FORMAT_ROW("ab      ", "%-8x", 0xAB),
      FORMAT_ROW("000000ab", "%08x", 0xAB),
      FORMAT_ROW("000000ab", "%-08x", 0xAB),
      FORMAT_ROW("0x0000ab", "%#08x", 0xAB),
      FORMAT_ROW("    0xab", "%#8x", 0xAB),
      FORMAT_ROW("0xab    ", "%#-8x", 0xAB),
      FORMAT_ROW("+0042", "%+05d", 42),
      FORMAT_ROW(" 0042", "% 05d", 42),
      FORMAT_ROW("-0042", "%05d", -42),
      FORMAT_ROW("   42", "%*d", 5, 42),
      FORMAT_ROW("42   ", "%*d", -5, 42),
      FORMAT_ROW("   42", "%-*d", -5, 42),
      FORMAT_ROW("42", "%.5d", 42),
      FORMAT_ROW("      42", "%8.5d", 42),
      FORMAT_ROW("-3", "%ld", -3),
      FORMAT_ROW("8589934593", "%lld", 0x200000001LL),
      FORMAT_ROW("-2", "%lld", -2LL),
      FORMAT_ROW("18446744073709551614", "%llu", -2LL),
      FORMAT_ROW("ffffffffffffffff", "%llx", -1LL),
      FORMAT_ROW("0x00001234", "%p", 0x1234),
      FORMAT_ROW("0x00000000", "%p", 0),
      FORMAT_ROW("0x00001234", "%12p", 0x1234),
      FORMAT_ROW("0x00001234", "%-p", 0x1234),
      FORMAT_ROW("0x0x001234", "%#p", 0x1234),
      FORMAT_ROW("0x123489abcdef", "%llp", 0x123489ABCDEFULL),
      RADIX_ROW("-a", 16, "%r", -10),
      RADIX_ROW("012", 8, "%#n", 10),
  });
}

// Where the digits switch from 64-bit to 32-bit division, the extremes of
// both sizes, and how many "l" make a 64-bit argument.
TEST(FormatInteger, SizesAndExtremes) {
  // One "l" still takes a 32-bit argument, two or more take 64 bits; the rows with a second
  // conversion show that the right amount was taken. 1000000000000000007 splits into 1, 000000000
  // and 000000007, so zeros dropped inside a chunk would shorten it. 4294967296000000001 without
  // its last nine digits is 4294967296, 2 to the 32nd, still too big for 32 bits.
  expect_rows({
      FORMAT_ROW("4294967295", "%llu", 0xFFFFFFFFULL),
      FORMAT_ROW("4294967296", "%llu", 0x100000000ULL),
      FORMAT_ROW("10000000000", "%llu", 10000000000ULL),
      FORMAT_ROW("100000000", "%llx", 0x100000000ULL),
      FORMAT_ROW("18446744073709551615", "%llu", UINT64_MAX),
      FORMAT_ROW("-9223372036854775808", "%lld", INT64_MIN),
      FORMAT_ROW("1777777777777777777777", "%llo", UINT64_MAX),
      FORMAT_ROW("-8000000000000000", "%llz", INT64_MIN),
      FORMAT_ROW("-2147483648", "%d", INT32_MIN),
      FORMAT_ROW("-2147483648", "%ld", INT32_MIN),
      FORMAT_ROW("4294967295", "%lu", -1),
      FORMAT_ROW("4294967295", "%u", UINT32_MAX),
      FORMAT_ROW("ffffffff", "%x", -1),
      FORMAT_ROW("ffffffffffffffff", "%lllx", -1LL),
      FORMAT_ROW("1,2", "%ld,%d", 1, 2),
      FORMAT_ROW("-1,7", "%lld,%d", -1LL, 7),
      FORMAT_ROW("0", "%u", 0),
      FORMAT_ROW("    0", "%5d", 0),
      FORMAT_ROW("0x00000000ffffffff", "%#018llx", 0xFFFFFFFFULL),
      // Zeros inside the nine-digit chunks of a wide decimal.
      FORMAT_ROW("1000000000000000007", "%llu", 1000000000000000007ULL),
      FORMAT_ROW("4294967296000000001", "%llu", 4294967296000000001ULL),
      FORMAT_ROW("-1000000000", "%lld", -1000000000LL),
  });
}

// Sign and prefix count toward the width; zeros go between them and the
// digits, spaces outside; "0" beats "-"; only radixes 8 and 16 get a prefix.
TEST(FormatInteger, FillAroundSignAndPrefix) {
  // For %#07z of -255 the sign, 0x and ff take five of the seven places, so two zeros go between
  // 0x and ff. For %#-08o of 8 the prefix 0 and the digits 10 leave room for five zeros. A result
  // wider than its width is printed whole, as in %2d of -42.
  expect_rows({
      FORMAT_ROW("+42   ", "%-+6d", 42),
      FORMAT_ROW("+42   ", "%+-6d", 42),
      FORMAT_ROW("   -42", "%6d", -42),
      FORMAT_ROW("-00042", "%-06d", -42),
      FORMAT_ROW("00000010", "%#-08o", 8),
      FORMAT_ROW("  010", "%#5o", 8),
      FORMAT_ROW("-0x00ff", "%#07z", -255),
      FORMAT_ROW("+0x00ff", "%+#07z", 255),
      FORMAT_ROW("10", "%#d", 10),
      FORMAT_ROW("10", "%#u", 10),
      FORMAT_ROW("42", "%1d", 42),
      FORMAT_ROW("-42", "%2d", -42),
      FORMAT_ROW("5", "% u", 5),
      FORMAT_ROW("0x0x123489abcdef", "%#llp", 0x123489ABCDEFULL),
  });
}

// Every front end passes default radix 0; a radix outside 2..16 prints in
// decimal rather than dividing by zero or never finishing. Radix 2 of a
// 64-bit value needs all 64 digit places.
TEST(FormatInteger, DefaultRadix) {
  // 0x700000005 is 7 times 2 to the 32nd, plus 5: taking off one radix-7 digit leaves exactly 2 to
  // the 32nd, one more than 32 bits hold. Output can exceed the 64 digit places: INT64_MIN in
  // radix 2 adds a sign, and %070lln puts six fill zeros before 64 ones.
  expect_rows({
      RADIX_ROW("-10", 0, "%r", -10),
      RADIX_ROW("10", 0, "%n", 10),
      RADIX_ROW("10", 0, "%#n", 10),
      RADIX_ROW("-10", 1, "%R", -10),
      RADIX_ROW("10", 17, "%N", 10),
      RADIX_ROW("10", -16, "%n", 10),
      RADIX_ROW("18446744073709551615", 0, "%lln", UINT64_MAX),
      RADIX_ROW("101", 2, "%n", 5),
      RADIX_ROW("-101", 2, "%r", -5),
      RADIX_ROW("0xa", 16, "%#n", 10),
      RADIX_ROW("a", 11, "%#n", 10),
      RADIX_ROW("f", 16, "%n", 15),
      RADIX_ROW(std::string(64, '1'), 2, "%lln", UINT64_MAX),
      RADIX_ROW("-1" + std::string(63, '0'), 2, "%llr", INT64_MIN),
      RADIX_ROW(std::string(69, ' ') + "1", 2, "%70lln", 1ULL),
      RADIX_ROW(std::string(6, '0') + std::string(64, '1'), 2, "%070lln", UINT64_MAX),
      RADIX_ROW("11112220022122120101211020120210210211220", 3, "%lln", UINT64_MAX),
      RADIX_ROW(std::string(32, '1'), 2, "%n", UINT32_MAX),
      RADIX_ROW(std::string(32, '3'), 4, "%lln", UINT64_MAX),
      RADIX_ROW("839365134a2a240713", 12, "%lln", UINT64_MAX),
      RADIX_ROW("1" + std::string(10, '0'), 12, "%lln", 61917364224ULL), // 12 to the 10th
      RADIX_ROW("2113014223545", 7, "%lln", 0x700000005ULL),
      RADIX_ROW("-160e2ad3246366808", 15, "%llr", INT64_MIN),
  });
}

} // namespace
