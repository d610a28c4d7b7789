// The engine's main loop: pass-through, directive syntax, argument order, cut-offs.
#include <gtest/gtest.h>

#include <climits>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "format_render.h"

namespace {

TEST(FormatCore, OtherDirectives) {
  const render::row rows[] = {
      FORMAT_ROW("%", "%%"),
      FORMAT_ROW("%", "%5%"),
      FORMAT_ROW("q", "%q"),
      FORMAT_ROW("hd|7", "%hd|%d", 7),
      FORMAT_ROW("-5d|7", "%0-5d|%d", 7),
      FORMAT_ROW("#5x|7", "%0#5x|%d", 7),
      FORMAT_ROW("*d|7", "%5*d|%d", 7),
      FORMAT_ROW("B", "%5c", 0x42),
      FORMAT_ROW("B", "%-#+05.3llc", 0x142),
      FORMAT_ROW("abc", "abc%"),
      FORMAT_ROW("abc", "abc%-5"),
      FORMAT_ROW("abc", "abc%l"),
      FORMAT_ROW("plain text, no directives", "plain text, no directives"),
      FORMAT_ROW("", ""),
  };
  for (const render::row& r : rows) EXPECT_EQ(r.got, r.want) << r.call;
}

// Upper-case twins give their lower-case twin's output; "C", "P", "S" and
// "T" are ordinary characters and take no argument.
TEST(FormatCore, UpperCaseLetters) {
  const char* const text = "abc";
  const char* const descriptor = "\x10\x01ONE";
  const render::row rows[] = {
      {"%B", render::text("%B", 0x11u, descriptor), render::text("%b", 0x11u, descriptor)},
      {"%D", render::text("%D", -42), render::text("%d", -42)},
      {"%N", render::in_radix(8, "%#N", 42), render::in_radix(8, "%#n", 42)},
      {"%O", render::text("%#O", 42), render::text("%#o", 42)},
      {"%R", render::in_radix(16, "%R", -42), render::in_radix(16, "%r", -42)},
      {"%U", render::text("%U", -42), render::text("%u", -42)},
      {"%X", render::text("%#llX", 0xABCDEF0123ULL), render::text("%#llx", 0xABCDEF0123ULL)},
      {"%Z", render::text("%Z", -0xAB), render::text("%z", -0xAB)},
      FORMAT_ROW("0xabcdef", "%#X", 0xABCDEF),
      FORMAT_ROW("C|7", "%C|%d", 7),
      FORMAT_ROW("P|7", "%P|%d", 7),
      FORMAT_ROW("S|abc", "%S|%s", text),
      FORMAT_ROW("T|7", "%T|%d", 7),
  };
  for (const render::row& r : rows) EXPECT_EQ(r.got, r.want) << r.call;
}

// "*" width, then "*" precision, then the value; a "*" takes its argument
// even when the conversion takes none.
TEST(FormatCore, StarArgumentsComeFirst) {
  const render::row rows[] = {
      FORMAT_ROW("    ab", "%*.*s", 6, 2, "abcdef"),
      FORMAT_ROW("ab    |9", "%-*.*s|%d", 6, 2, "abcdef", 9),
      FORMAT_ROW("   -7", "%*d", 5, -7),
      FORMAT_ROW("%|42", "%*%|%d", 7, 42),
      FORMAT_ROW("q|42", "%*.*q|%d", 7, 3, 42),
      FORMAT_ROW("  123. 5|9", "%*t|%d", 8, 0x02461400ULL, 9),
      FORMAT_ROW("B|9", "%*c|%d", 4, 'B', 9),
  };
  for (const render::row& r : rows) EXPECT_EQ(r.got, r.want) << r.call;
}

// Bytes reach the callback as sign-extended ints, wherever they come from.
TEST(FormatCore, BytesArriveSignExtended) {
  const struct {
    const char* what;
    std::vector<int> got;
    std::vector<int> want;
  } cases[] = {
      {"literal text", render::chars("a\x80\xff\x7f\x01"), {'a', -128, -1, 127, 1}},
      {"%c of 0xE9", render::chars("%c", 0xE9), {-23}},
      {"%c keeps the low byte", render::chars("%c", 0x1E9), {-23}},
      {"%c of 0", render::chars("%c", 0), {0}},
      {"%s", render::chars("%s", "\xe9\x80"), {-23, -128}},
      {"unknown conversion", render::chars("%\xe9"), {-23}},
      {"digits", render::chars("%x", 0xA9), {'a', '9'}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// A directive cut off by the NUL prints nothing and ends the format; the
// formats sit in exact-size buffers, so any read past the NUL trips ASan.
TEST(FormatCore, CutOffDirectivesStopAtTheNul) {
  const char* const formats[] = {
      "abc%",   "abc%-5", "abc%l",  "abc%#",    "abc% +",  "abc%0",   "abc%07",
      "abc%5.", "abc%.3", "abc%ll", "abc%-0*",  "abc%.*",  "abc%*.*l",
  };
  for (const char* format : formats) {
    const size_t size = std::strlen(format) + 1;
    std::unique_ptr<char[]> exact(new char[size]);
    std::memcpy(exact.get(), format, size);
    EXPECT_EQ(render::text(exact.get(), 5, 6), "abc") << format;
  }
}

// Width and precision digits beyond an int saturate at INT32_MAX instead
// of wrapping to a small or negative number.
TEST(FormatCore, OverlongPrecisionSaturates) {
  const render::row rows[] = {
      FORMAT_ROW("abcdef", "%.4294967299s", "abcdef"), // wraps to 3
      FORMAT_ROW("abcdef", "%.2147483648s", "abcdef"), // wraps negative
      FORMAT_ROW("abcdef", "%.2147483647s", "abcdef"),
      FORMAT_ROW("abcdef", "%.99999999999999999999s", "abcdef"),
  };
  for (const render::row& r : rows) EXPECT_EQ(r.got, r.want) << r.call;
}

// A saturated width would print two thousand million fill characters; the
// callback stops the engine after the first few.
struct capped {
  std::string text;
  std::jmp_buf stop;
};
constexpr size_t cap = 4096;

void capped_record(void* arg, int ch) {
  auto* out = static_cast<capped*>(arg);
  out->text.push_back(static_cast<char>(ch));
  if (out->text.size() == cap) std::longjmp(out->stop, 1);
}

std::string first_characters(const char* fmt, ...) {
  capped out;
  va_list args;
  va_start(args, fmt);
  if (setjmp(out.stop) == 0) format_core(fmt, args, 0, capped_record, &out);
  va_end(args);
  return out.text;
}

TEST(FormatCore, OverlongWidthSaturates) {
  const std::string spaces(cap - 1, ' ');
  const render::row rows[] = {
      {"%4294967301d, 7 (wraps to 5)", first_characters("%4294967301d", 7), std::string(cap, ' ')},
      {"%2147483648d, 7 (wraps negative)", first_characters("%2147483648d", 7), std::string(cap, ' ')},
      {"%-99999999999d, 7", first_characters("%-99999999999d", 7), "7" + spaces},
      {"%*d, INT_MIN, 7", first_characters("%*d", INT_MIN, 7), "7" + spaces},
      {"%2147483647d, 7", first_characters("%2147483647d", 7), std::string(cap, ' ')},
  };
  for (const render::row& r : rows) EXPECT_EQ(r.got, r.want) << r.call;
}

// The engine keeps no state outside its frame: a callback may run it again
// while the outer call is still going.
void nesting_record(void* arg, int ch);

void run_nesting(render::capture* out, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  format_core(fmt, args, 0, nesting_record, out);
  va_end(args);
}

void nesting_record(void* arg, int ch) {
  auto* out = static_cast<render::capture*>(arg);
  render::record(out, ch);
  if (ch == '!') run_nesting(out, "[%x%s", 255, "]");
}

TEST(FormatCore, NestedCallsFromTheCallback) {
  render::capture out;
  run_nesting(&out, "%d!%-3s|%d", 5, "z", 6);
  EXPECT_EQ(out.text, "5![ff]z  |6");
}

} // namespace
