// Guest bytes in reports: which sequences are UTF-8, the JSON that keeps every byte, the terminal's escapes.
#include <gtest/gtest.h>

#include "judge/guest_text.h"
#include "judge/report.h"

namespace {

using namespace tovrask;

// Decodes what lossless() wrote, as a consumer would: the hex where there is
// one, the string otherwise.
std::string from_hex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(guest_text, utf8_takes_only_well_formed_sequences) {
  struct {
    std::string bytes;
    bool utf8;
  } rows[] = {
      {"plain ASCII", true},
      {"\xc3\xa9", true},             // é
      {"\xe2\x82\xac", true},         // €
      {"\xf0\x9f\x98\x80", true},     // U+1F600
      {"\xf4\x8f\xbf\xbf", true},     // U+10FFFF
      {"\xff", false},
      {"\x80", false},                // a continuation byte alone
      {"\xc0\xaf", false},            // overlong /
      {"\xe0\x80\xaf", false},        // overlong
      {"\xed\xa0\x80", false},        // a surrogate, U+D800
      {"\xf4\x90\x80\x80", false},    // past U+10FFFF
      {"\xe2\x82", false},            // cut short
      {std::string("a\0b", 3), true}, // NUL is a character
  };
  for (auto& r : rows) EXPECT_EQ(is_utf8(r.bytes), r.utf8) << r.bytes;
}

TEST(guest_text, lossless_json_keeps_every_byte_and_parses_anywhere) {
  const std::string bad = "a\xff" "b\xed\xa0\x80";
  nlohmann::json doc = {{"ok", "plain"}, {"name", bad}, {"log", {"fine", bad, "\xc0"}},
                        {"nested", {{"trace", nlohmann::json::array({{{"text", bad}}})}}}};
  nlohmann::json out = lossless(doc);
  std::string text = out.dump(); // would throw on a byte that is not UTF-8
  nlohmann::json back = nlohmann::json::parse(text);

  EXPECT_EQ(back["ok"], "plain");
  EXPECT_FALSE(back.contains("ok_bytes"));
  EXPECT_EQ(back["name"], "a\xef\xbf\xbd" "b\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(from_hex(back["name_bytes"]), bad);
  ASSERT_EQ(back["log_bytes"].size(), 3u);
  EXPECT_TRUE(back["log_bytes"][0].is_null());
  EXPECT_EQ(back["log"][0], "fine");
  EXPECT_EQ(from_hex(back["log_bytes"][1]), bad);
  EXPECT_EQ(from_hex(back["log_bytes"][2]), "\xc0");
  EXPECT_EQ(from_hex(back["nested"]["trace"][0]["text_bytes"]), bad);
}

TEST(guest_text, escapes_leave_no_control_byte_for_the_terminal) {
  struct {
    std::string in, shown;
  } rows[] = {
      {"BEGIN TEST: tovrask", "BEGIN TEST: tovrask"},
      {"tab\tstays", "tab\tstays"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {"a\rb\nc", "a\\rb\\nc"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b" "2J", "csi\\u009b2J"},
      {"raw\x9b", "raw\\x9b"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (auto& r : rows) EXPECT_EQ(escaped(r.in), r.shown) << r.in;
}

TEST(guest_text, lines_split_at_newlines_and_never_pass_for_the_verdict) {
  EXPECT_EQ(escaped_lines("one\ntwo\r"), (std::vector<std::string>{"one", "two\\r"}));
  EXPECT_EQ(escaped_lines("x\n"), (std::vector<std::string>{"x", ""}));
  EXPECT_EQ(escaped_lines("ok\nVERDICT: PASS (x)"), (std::vector<std::string>{"ok", "\\x56ERDICT: PASS (x)"}));
  EXPECT_EQ(escaped_lines("A VERDICT: inside"), (std::vector<std::string>{"A VERDICT: inside"}));
}

// A TAP reader takes "#" in a test line for the start of a directive: a
// reason that says "# SKIP" would turn a failure into a skip.
TEST(guest_text, a_hash_in_a_tap_description_cannot_start_a_directive) {
  struct {
    std::string in, shown;
  } rows[] = {
      {"no hash", "no hash"},
      {"#", "\\#"},
      {"exit 1 # SKIP", "exit 1 \\# SKIP"},
      {"## TODO\n", "\\#\\# TODO\\\\n"}, // the newline escaped for the terminal, its backslash for TAP
  };
  for (auto& r : rows) EXPECT_EQ(tap_description(r.in), r.shown) << r.in;
  std::string tap = tap_report({{false, "exit 1 # SKIP"}});
  EXPECT_NE(tap.find("\nnot ok 1 - exit 1 \\# SKIP\n"), std::string::npos) << tap;
}

} // namespace
