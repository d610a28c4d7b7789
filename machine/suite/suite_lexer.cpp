// The suite file's words: trimmed lines, quoted values, names and groups, and the bounded read of a file.
#include "suite/suite_lexer.h"

#include <cctype>

#include "input_file.h"

namespace tovrask::suite {

namespace {
constexpr uint64_t max_file_size = 64ull << 20; // a suite or a command-line file
constexpr size_t max_name = 200;                // NAME.log must fit a file name
} // namespace

// A carriage return goes only from the end, so a line from a CRLF file loses its "\r" while one at
// the front stays. The result is a view into the caller's text and must not outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Checked on the open descriptor.
std::string read_whole(const std::string& path, const std::string& what) {
  try {
    auto bytes = files::read_regular_file(path, max_file_size);
    return std::string(bytes.begin(), bytes.end());
  } catch (const files::input_file_error& e) {
    // Only a file error is reworded here; anything else, such as a failed allocation, passes
    // through unchanged.
    throw std::runtime_error(what + " " + path + ": " + e.what());
  }
}

std::string bad_name(std::string_view n) {
  // Tested first because front() below needs at least one byte.
  if (n.empty()) return "an entry needs a name";
  if (n.size() > max_name) return "a name is at most 200 bytes (it names NAME.log)";
  // The search covers the whole name, so "a..b" is refused while "a.b" passes.
  if (n == "." || n == ".." || n.find("..") != std::string_view::npos) return "a name must not hold \"..\" (it names NAME.log)";
  if (n.front() == '.' || n.front() == '-') return "a name must not start with '.' or '-'";
  // Taken as unsigned, bytes from 0x80 up pass. As a signed char they would be negative, fall
  // below 0x20 and turn away every UTF-8 name.
  for (unsigned char c : n) {
    if (c == '/') return "a name must not hold '/' (it names NAME.log)";
    if (c < 0x20 || c == 0x7f) return "a name must not hold control characters";
  }
  return {};
}

std::string bad_group(std::string_view g) {
  // An empty word passes, as the loop finds nothing to refuse; words_of() never yields one.
  for (unsigned char c : g)
    if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.')) return "a group is a word of letters, digits, '-', '_' and '.': " + std::string(g);
  return {};
}

std::vector<std::string> words_of(std::string_view rest) {
  std::vector<std::string> out;
  while (!rest.empty()) {
    auto start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    auto end = rest.find_first_of(" \t", start);
    out.emplace_back(rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    // The rest keeps its leading blank, which the next round skips: "a  b" gives "a", then "  b"
    // gives "b". Trailing blanks end the loop through the npos test above.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  return out;
}

std::optional<verdict> verdict_named(std::string_view name) {
  // Matched against name_of(), case and all, so "pass" does not stand for PASS.
  for (verdict v : {verdict::pass, verdict::fail, verdict::crash, verdict::error, verdict::timeout, verdict::host_end})
    if (name_of(v) == name) return v;
  return std::nullopt;
}

std::string unquoted_value(std::string_view raw) {
  // A lone quote is one byte long and lands here too, to be refused rather than taken as both
  // opening and closing. A quote only at the end, as in abc", is kept as written.
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') {
    if (!raw.empty() && raw.front() == '"') throw std::invalid_argument("a quoted value ends with its closing \"");
    return std::string(raw);
  }
  std::string_view in = raw.substr(1, raw.size() - 2);
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '"') throw std::invalid_argument("a \" inside a quoted value is written \\\"");
    if (c != '\\') {
      out += c;
      continue;
    }
    // Steps onto the escape's letter. The value "a\" gets here: its last quote was cut off as the
    // closing one, leaving the backslash with nothing after it.
    if (++i == in.size()) throw std::invalid_argument("a quoted value ends in a lone backslash");
    switch (in[i]) {
    case '\\': out += '\\'; break;
    case '"': out += '"'; break;
    case 't': out += '\t'; break;
    case 'n': out += '\n'; break;
    case 'r': out += '\r'; break;
    case 'x': {
      auto hexdigit = [](char h) { return std::isxdigit(static_cast<unsigned char>(h)) != 0; };
      // Here i is at the x, so both digits must lie at i + 1 and i + 2. For \x4 alone the size is
      // 3 and i is 1, and 3 >= 3 refuses it before any read past the end.
      if (i + 2 >= in.size() || !hexdigit(in[i + 1]) || !hexdigit(in[i + 2])) throw std::invalid_argument("\\x takes two hex digits");
      out += static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16));
      // Leaves i on the second digit; the loop's own ++i moves past it. \x41 thus adds the single
      // byte 65, "A".
      i += 2;
      break;
    }
    default: throw std::invalid_argument(std::string("unknown escape \\") + in[i] + " (\\\\ \\\" \\t \\n \\r \\xHH)");
    }
  }
  return out;
}

} // namespace tovrask::suite
