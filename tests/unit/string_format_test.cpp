// The string front ends: what is stored, where the NUL goes, what is returned.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <string>

#include "support/kernel_libc.h"

namespace {

// Formats into a 32-byte buffer prefilled with '#' and compares all of it, so a missing NUL, a
// misplaced one or a write past the given size shows as a difference. The return value is checked
// beside it and counts the characters of the full output, cut or not.
constexpr size_t buffer_size = 32;
constexpr char untouched = '#';

// The buffer after the call, all of it, so stray writes show.
struct result {
  int returned;
  std::string buffer;
};

// The buffer is returned by length rather than as a C string, so bytes after a NUL are kept. n may
// exceed the buffer, as in the SIZE_MAX case, provided the output itself fits in 32 bytes.
result bounded(size_t n, const char* format, ...) {
  char buffer[buffer_size];
  std::string(buffer_size, untouched).copy(buffer, buffer_size);
  va_list args;
  va_start(args, format);
  const int returned = kernel_vsnprintf(buffer, n, format, args);
  va_end(args);
  return {returned, std::string(buffer, buffer_size)};
}

// stored must have at most 32 characters, or the unsigned subtraction wraps.
std::string expected_buffer(const std::string& stored) {
  return stored + std::string(buffer_size - stored.size(), untouched);
}

TEST(StringFormat, BoundedFormatting) {
  using namespace std::string_literals;
  // The s suffix keeps NULs written inside a literal: "abcd\0"s has five characters. The bounded()
  // calls run while the table is built; the loop only compares.
  const struct {
    const char* what;
    result got;
    int returned;
    std::string stored; // NUL included where one is written
  } cases[] = {
      {"size 5 of eight characters", bounded(5, "abcdefgh"), 8, "abcd\0"s},
      {"size 1 stores only the NUL", bounded(1, "abcdefgh"), 8, "\0"s},
      {"size 0 stores nothing", bounded(0, "abcdefgh"), 8, ""},
      {"size 8, one short", bounded(8, "abcdefgh"), 8, "abcdefg\0"s},
      {"size 9, exact fit", bounded(9, "abcdefgh"), 8, "abcdefgh\0"s},
      {"room to spare", bounded(20, "%d-%s", 42, "x"), 4, "42-x\0"s},
      {"no output", bounded(20, ""), 0, "\0"s},
      {"NUL inside the output", bounded(20, "ab%cde", 0), 5, "ab\0de\0"s},
      {"size beyond INT32_MAX", bounded(SIZE_MAX, "%s", "abc"), 3, "abc\0"s},
      {"size 0x80000000", bounded(0x80000000u, "%s", "abc"), 3, "abc\0"s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.returned, c.returned) << c.what;
    EXPECT_EQ(c.got.buffer, expected_buffer(c.stored)) << c.what;
  }
}

// C's idiom for measuring: no buffer at all with size 0.
TEST(StringFormat, SizeZeroMeasuresWithoutABuffer) {
  EXPECT_EQ(kernel_snprintf(nullptr, 0, "%s=%d", "width", 1234), 10);
}

TEST(StringFormat, UnboundedFormatting) {
  using namespace std::string_literals;
  char buffer[buffer_size];
  const struct {
    const char* what;
    int (*format)(char* buffer);
    int returned;
    std::string stored;
  } cases[] = {
      {"no output stores a lone NUL", [](char* b) { return kernel_sprintf(b, "%s", ""); }, 0, "\0"s},
      {"directives", [](char* b) { return kernel_sprintf(b, "%08x|%-3s|", 0xAB, "z"); }, 13,
       "000000ab|z  |\0"s},
      {"NUL inside", [](char* b) { return kernel_sprintf(b, "%c%c", 'a', 0); }, 2, "a\0\0"s},
  };
  for (const auto& c : cases) {
    // The cases share one buffer, so it is refilled to remove the previous output.
    std::string(buffer_size, untouched).copy(buffer, buffer_size);
    EXPECT_EQ(c.format(buffer), c.returned) << c.what;
    EXPECT_EQ(std::string(buffer, buffer_size), expected_buffer(c.stored)) << c.what;
  }
}

TEST(StringFormat, SnprintfIsTheVariadicForm) {
  char buffer[8];
  // The full output "abcdef-12345" has 12 characters; eight bytes hold seven of them and the NUL.
  EXPECT_EQ(kernel_snprintf(buffer, sizeof buffer, "%s-%d", "abcdef", 12345), 12);
  EXPECT_EQ(std::string(buffer), "abcdef-");
}

} // namespace
