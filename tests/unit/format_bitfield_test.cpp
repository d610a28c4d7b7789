// The "b" conversion: a value and the bits and fields its descriptor names.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "format_render.h"

namespace {

// Radix 16; bit 1 ONE; bit 2 TWO; field 7..5 F; bit 8 EIGHT; bit 32 TOP.
constexpr char example[] = "\x10\x01ONE\x02TWO\x07\x05" "F\x08" "EIGHT\x20TOP";
constexpr char bit3_decimal[] = "\x0a\x03THREE";
constexpr char whole_octal[] = "\x08\x20\x01" "ALL";

TEST(FormatBitfield, ResultTable) {
  const render::row rows[] = {
      FORMAT_ROW("3<ONE,TWO,F0>", "%b", 3u, example),
      FORMAT_ROW("80000070<F7,TOP>", "%b", 0x80000070u, example),
      FORMAT_ROW("4<F0>", "%b", 4u, example),
      FORMAT_ROW("0", "%b", 0u, example),
      FORMAT_ROW("1", "%b", 1u, bit3_decimal),
      FORMAT_ROW("33653337357<ALL33653337357>", "%b", 0xDEADBEEFu, whole_octal),
      FORMAT_ROW("3<A\x7f" "B,C>", "%b", 3u, "\x10\x01" "A\x7f" "B\x02" "C"), // 0x7F is a name byte
  };
  for (const render::row& r : rows) EXPECT_EQ(r.got, r.want) << r.call;
}

// Flags, width, precision and size letters have no effect; the value and
// the descriptor are two arguments, in that order, and "B" is the same.
TEST(FormatBitfield, IgnoresTheDirectiveAndTakesTwoArguments) {
  const render::row rows[] = {
      FORMAT_ROW("ff<ONE,TWO,F7,EIGHT>", "%B", 0xFFu, example),
      FORMAT_ROW("ff<ONE,TWO,F7,EIGHT>", "%#-+020.3llb", 0xFFu, example),
      FORMAT_ROW("4<THREE>|9", "%b|%d", 4u, bit3_decimal, 9),
      FORMAT_ROW("0|9", "%b|%d", 0u, example, 9),
  };
  for (const render::row& r : rows) EXPECT_EQ(r.got, r.want) << r.call;
}

// Malformed descriptors: no shift of 32 or more (UBSan), no read past the
// NUL (ASan on exact-size copies), no division by a radix of 0 or 1.
TEST(FormatBitfield, MalformedDescriptors) {
  const struct {
    const char* what;
    std::string descriptor; // copied to an exact-size buffer, NUL included
    uint32_t value;
    const char* want;
  } cases[] = {
      {"radix 0 is the empty descriptor", std::string(), 0x1F, "31"},
      {"radix 1 prints decimal", std::string("\x01\x01" "A", 3), 0x1F, "31<A>"},
      {"radix 17 prints decimal", "\x11\x01" "A", 0x1F, "31<A>"},
      {"radix 0xFF prints decimal", "\xff\x01" "A", 0x1F, "31<A>"},
      {"bit number 0x80 is passed over", "\x10\x80" "A\x01" "B", 0xFFFFFFFF, "ffffffff<B>"},
      {"field low bit 0xF0 is passed over", "\x10\x04\xf0" "A\x01" "B", 0xF, "f<B>"},
      {"field high bit 0x99 is passed over", "\x10\x99\x01" "A\x02" "B", 0xF, "f<B>"},
      {"field low above high is passed over", "\x10\x03\x05" "A\x01" "B", 0xFF, "ff<B>"},
      {"bit number before the NUL ends it", "\x10\x01" "A\x03", 0xF, "f<A>"},
      {"field before the NUL", "\x10\x01" "A\x08\x01", 0xF, "f<A,f>"},
      {"field 32..32", "\x10\x20\x20" "T", 0x80000000, "80000000<T1>"},
      {"field 32..31", "\x10\x20\x1f" "T", 0xC0000000, "c0000000<T3>"},
  };
  for (const auto& c : cases) {
    std::unique_ptr<char[]> exact(new char[c.descriptor.size() + 1]);
    std::memcpy(exact.get(), c.descriptor.c_str(), c.descriptor.size() + 1);
    EXPECT_EQ(render::text("%b", c.value, exact.get()), c.want) << c.what;
  }
}

TEST(FormatBitfield, NullDescriptorPrintsTheValueInDecimal) {
  const char* none = nullptr;
  EXPECT_EQ(render::text("%b", 42u, none), "42");
}

} // namespace
