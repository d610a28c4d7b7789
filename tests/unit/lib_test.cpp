// The freestanding string routines and 64-bit division against their standard meanings.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/kernel_libc.h"

namespace {

// Runs the kernel_ string, memory and 64-bit division routines next to the host's standard library
// and built-in operators, or against results written out by hand. The string tests compare
// returned pointers as well as contents, so the right text at the wrong address fails. The
// tokeniser keeps its place between calls, so its callers pass the text once and then null until
// null comes back.
TEST(String, LengthAndSearch) {
  const char* texts[] = {"", "a", "kernel", "with\x80high\xffbytes"};
  for (const char* t : texts) {
    EXPECT_EQ(kernel_strlen(t), std::strlen(t)) << t;
    for (int c : {int{'a'}, int{'e'}, int{'x'}, 0, 0x80, -1, 0x180 /* only the low byte counts */})
      EXPECT_EQ(kernel_strchr(t, c), std::strchr(t, static_cast<char>(c))) << t << " " << c;
  }
}

// The tokeniser writes terminators into its text, so the line is copied with its closing zero, and
// each word is copied out before the buffer goes.
std::vector<std::string> words(const char* line, const char* delimiters) {
  std::vector<char> buffer(line, line + std::strlen(line) + 1);
  std::vector<std::string> out;
  for (char* w = kernel_strtok(buffer.data(), delimiters); w; w = kernel_strtok(nullptr, delimiters))
    out.emplace_back(w);
  return out;
}

TEST(String, TokeniserSkipsRunsOfDelimiters) {
  const struct {
    const char* line;
    std::vector<std::string> expected;
  } cases[] = {
      {"", {}},
      {" \t\n", {}},
      {"a", {"a"}},
      {"  a \t\n b  ", {"a", "b"}},
      {"x=1 y= =", {"x=1", "y=", "="}},
  };
  for (const auto& c : cases) EXPECT_EQ(words(c.line, " \f\n\r\t\v"), c.expected) << '"' << c.line << '"';
}

TEST(String, TokeniserCutsInPlaceAndReportsTheEndForGood) {
  char line[] = "ab cd";
  EXPECT_EQ(kernel_strtok(line, " "), line);
  EXPECT_EQ(line[2], '\0');
  EXPECT_EQ(kernel_strtok(nullptr, " "), line + 3);
  EXPECT_EQ(kernel_strtok(nullptr, " "), nullptr);
  EXPECT_EQ(kernel_strtok(nullptr, " "), nullptr) << "no read past the end after the last word";
}

TEST(Memory, CopyAndFill) {
  char src[32], dst[32];
  for (int i = 0; i < 32; ++i) src[i] = static_cast<char>(i * 7);
  std::memset(dst, 0x55, sizeof dst);
  // The copy fills dst[1] to dst[17], so bytes 0 and 18 must keep the 0x55 fill.
  EXPECT_EQ(kernel_memcpy(dst + 1, src, 17), dst + 1);
  EXPECT_EQ(std::memcmp(dst + 1, src, 17), 0);
  EXPECT_EQ(dst[0], 0x55);
  EXPECT_EQ(dst[18], 0x55);
  EXPECT_EQ(kernel_memset(dst, 0x1AB, 5), dst) << "only the low byte of the value is stored";
  EXPECT_EQ(std::string(dst, 5), std::string(5, '\xAB'));
  // The 5-byte fill ends at dst[4]; dst[5] still holds the fifth copied byte, 4 * 7 = 28.
  EXPECT_EQ(dst[5], src[4]);
}

TEST(Division, UnsignedSixtyFourBit) {
  // 0x200000001 / 0x100000001 gives 1 with remainder 0x100000000, while dividing the high halves
  // alone would give 2. A divisor one above the dividend must give 0 and leave the dividend as
  // remainder.
  const struct {
    uint64_t a, b;
  } cases[] = {
      {0, 1},
      {1, 1},
      {0xFFFFFFFFFFFFFFFFull, 1},
      {0xFFFFFFFFFFFFFFFFull, 10},
      {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFull},
      {0xFFFFFFFFFFFFFFFFull, 0x100000000ull},
      {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull},
      {0x123456789ABCDEFull, 0x123456789ABCDEFull + 1},
      {0x8000000000000000ull, 3},
      {0x200000001ull, 0x100000001ull},
      {10000000000000000000ull, 1000000000ull},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kernel___udivdi3(c.a, c.b), c.a / c.b) << c.a << " / " << c.b;
    EXPECT_EQ(kernel___umoddi3(c.a, c.b), c.a % c.b) << c.a << " % " << c.b;
    uint64_t r = 0;
    EXPECT_EQ(kernel___udivmoddi4(c.a, c.b, &r), c.a / c.b);
    EXPECT_EQ(r, c.a % c.b);
  }
  // Divisors above 32 bits exercise the shift-and-subtract path.
  std::mt19937_64 random(7);
  for (int i = 0; i < 20000; ++i) {
    const uint64_t a = random() >> (random() % 64);
    // Shifts of 0 to 63 bits spread the operands over many lengths, and setting the low bit keeps
    // the divisor from being 0.
    const uint64_t b = (random() >> (random() % 64)) | 1;
    ASSERT_EQ(kernel___udivdi3(a, b), a / b) << a << " / " << b;
    ASSERT_EQ(kernel___umoddi3(a, b), a % b) << a << " % " << b;
  }
}

} // namespace
