// JUnit XML: testsuites, testsuite, testcase with failure or error and system-out; every text escaped for XML.
#include "suite/junit.h"

#include <cstdio>

#include "judge/guest_text.h"
#include "suite/entry_facts.h"
#include "suite/entry_log.h"

namespace tovrask::suite {

namespace {

// The length of the UTF-8 sequence at the start of `s` that is a valid
// XML character, or 0. Well-formed UTF-8 as the JSON and terminal outputs
// judge it, less what XML 1.0 excludes.
size_t xml_char(std::string_view s) {
  size_t n = utf8_sequence(s, 0);
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (n == 1) return (b(0) >= 0x20 || b(0) == '\t' || b(0) == '\n' || b(0) == '\r') && b(0) != 0x7f ? 1 : 0;
  if (n == 2 && b(0) == 0xC2 && b(1) < 0xA0) return 0; // C1 controls: allowed but discouraged; encoded too
  if (n == 3 && b(0) == 0xEF && b(1) == 0xBF && b(2) >= 0xBE) return 0; // U+FFFE, U+FFFF: not characters
  return n;
}

std::string seconds_text(double s) {
  char b[32];
  std::snprintf(b, sizeof b, "%.6f", s);
  return b;
}

} // namespace

std::string xml_escaped(std::string_view text, bool attribute) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    size_t n = xml_char(text);
    if (n == 0) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", static_cast<unsigned char>(text.front()));
      out += b;
      text.remove_prefix(1);
      continue;
    }
    char c = text.front();
    if (n > 1) out.append(text.substr(0, n));
    else if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '\\') out += "\\\\";
    else if (attribute && c == '"') out += "&quot;";
    else if (attribute && c == '\n') out += "&#10;";
    else if (attribute && c == '\r') out += "&#13;";
    else if (attribute && c == '\t') out += "&#9;";
    else if (c == '\r') out += "&#13;"; // a raw CR in text would be read back as LF
    else out += c;
    text.remove_prefix(n);
  }
  return out;
}

std::string junit_head(const std::string& name, const tally& t, double seconds) {
  std::string counts = " tests=\"" + std::to_string(t.total()) + "\" failures=\"" + std::to_string(t.unmet - t.no_verdict) + "\" errors=\"" +
                       std::to_string(t.no_verdict) + "\" skipped=\"" + std::to_string(t.skipped) + "\" time=\"" + seconds_text(seconds) + "\"";
  std::string n = xml_escaped(name, true);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"" + n + "\"" + counts + ">\n" + "  <testsuite name=\"" + n +
         "\"" + counts + ">\n";
}

std::string junit_case(const std::string& suite_name, const result& r) {
  // A CI page groups testcases by classname: the entry's first group (a
  // grader's "reference", "foreign", "pc"), the suite's name without one.
  std::string x = "    <testcase name=\"" + xml_escaped(r.of->name, true) + "\" classname=\"" +
                  xml_escaped(first_group(*r.of, suite_name), true) + "\" time=\"" +
                  seconds_text(std::chrono::duration<double>(r.elapsed).count()) + "\">\n";
  x += "      <properties>\n";
  for (auto& [name, value] : entry_properties(*r.of))
    x += "        <property name=\"" + xml_escaped(name, true) + "\" value=\"" + xml_escaped(value, true) + "\"/>\n";
  x += "      </properties>\n";
  std::string expected = "expected " + std::string(name_of(r.of->expect));
  if (!r.skipped.empty()) {
    x += "      <skipped message=\"" + xml_escaped(r.skipped, true) + "\"/>\n";
  } else if (!r.met) {
    std::string tag = r.judged ? "failure" : "error";
    std::string type = r.judged ? std::string(name_of(r.judged->verdict)) : "no verdict";
    std::string message = what_happened(r) + "; " + expected;
    // The hypervisor's departure, if one was seen, is what a grader reads first.
    if (r.judged)
      for (auto& f : r.judged->diagnosis)
        if (!f.note) message += "; " + one_line(f);
    x += "      <" + tag + " message=\"" + xml_escaped(message, true) + "\" type=\"" + xml_escaped(type, true) + "\">" +
         xml_escaped(message) + "</" + tag + ">\n";
  }
  x += "      <system-out>" + xml_escaped(r.log_text) + "</system-out>\n";
  x += "    </testcase>\n";
  return x;
}

std::string junit_tail() { return "  </testsuite>\n</testsuites>\n"; }

} // namespace tovrask::suite
