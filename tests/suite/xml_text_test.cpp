// Text for JUnit XML: markup as entities, and bytes that are not XML characters as \xHH, never raw.
#include <gtest/gtest.h>

#include "suite/junit.h"

namespace {

using tovrask::suite::xml_escaped;

TEST(xml_text, escaping) {
  struct row {
    std::string in, text, attribute;
  } rows[] = {
      {"plain", "plain", "plain"},
      {"a<b>&c", "a&lt;b&gt;&amp;c", "a&lt;b&gt;&amp;c"},
      {"say \"hi\"", "say \"hi\"", "say &quot;hi&quot;"},
      {"two\nlines\ttab", "two\nlines\ttab", "two&#10;lines&#9;tab"},
      {"cr\r", "cr&#13;", "cr&#13;"},
      {std::string("nul\0x", 5), "nul\\x00x", "nul\\x00x"},
      {"\x01\x1b[2J\x7f", "\\x01\\x1b[2J\\x7f", "\\x01\\x1b[2J\\x7f"},
      {"back\\slash", "back\\\\slash", "back\\\\slash"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\xc3", "\\xc3", "\\xc3"},                 // cut sequence
      {"\xff\xfe", "\\xff\\xfe", "\\xff\\xfe"},   // never UTF-8
      {"\xc0\xaf", "\\xc0\\xaf", "\\xc0\\xaf"},   // overlong '/'
      {"\xed\xa0\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80"}, // a surrogate
      {"\xef\xbf\xbe", "\\xef\\xbf\\xbe", "\\xef\\xbf\\xbe"}, // U+FFFE
      {"\xef\xbf\xbf", "\\xef\\xbf\\xbf", "\\xef\\xbf\\xbf"}, // U+FFFF
      {"\xef\xbf\xbd", "\xef\xbf\xbd", "\xef\xbf\xbd"},             // U+FFFD stays
      {"\xc2\xa0", "\xc2\xa0", "\xc2\xa0"},                           // past the C1 controls
      {"\xc2\x85", "\\xc2\\x85", "\\xc2\\x85"},   // C1 control
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "\\xf4\\x90\\x80\\x80"}, // past U+10FFFF
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(xml_escaped(r.in), r.text);
    EXPECT_EQ(xml_escaped(r.in, true), r.attribute);
  }
}

} // namespace
