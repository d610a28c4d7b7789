// UTF-8 checking, the lossless JSON rewrite and the terminal escapes.
#include "judge/guest_text.h"

#include <algorithm>
#include <cstdio>

#include "core/hex.h"

namespace tovrask {

// The first byte fixes the length and, for E0, ED, F0 and F4, a narrower range for the second
// byte; 80 to C1 and F5 to FF start nothing and give 0. `i` must be inside `s`, since the first
// byte is read unchecked.
size_t utf8_sequence(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = at(i);
  if (b < 0x80) return 1;
  size_t n;
  unsigned char low = 0x80, high = 0xBF; // the range of the second byte
  if (b >= 0xC2 && b <= 0xDF) n = 2;
  else if (b == 0xE0) n = 3, low = 0xA0;               // no overlong form
  else if (b == 0xED) n = 3, high = 0x9F;              // no surrogate
  else if (b >= 0xE1 && b <= 0xEF) n = 3;
  else if (b == 0xF0) n = 4, low = 0x90;               // no overlong form
  else if (b == 0xF4) n = 4, high = 0x8F;              // nothing past U+10FFFF
  else if (b >= 0xF1 && b <= 0xF3) n = 4;
  else return 0;
  // The length test comes first, so a sequence cut off by the end of the text gives 0 before any
  // byte past it is read.
  if (i + n > s.size() || at(i + 1) < low || at(i + 1) > high) return 0;
  for (size_t k = 2; k < n; ++k)
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  return n;
}

bool is_utf8(std::string_view s) {
  for (size_t i = 0, n; i < s.size(); i += n)
    if ((n = utf8_sequence(s, i)) == 0) return false;
  return true;
}

namespace {

std::string replaced(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_sequence(s, i);
    // Only one byte is skipped, so a good character right after a broken sequence survives: E2 82
    // 41 becomes two U+FFFD and then "A".
    if (n == 0) {
      out += "\xEF\xBF\xBD"; // U+FFFD
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool is_bad_string(const nlohmann::json& j) { return j.is_string() && !is_utf8(j.get_ref<const std::string&>()); }

void rewrite(nlohmann::json& doc);

void rewrite_object(nlohmann::json& obj) {
  // The siblings wait here until the walk is over; added at once, they would change the object
  // under the loop.
  nlohmann::json added = nlohmann::json::object();
  for (auto& [key, value] : obj.items()) {
    if (is_bad_string(value)) {
      // The hex has to be taken before the next statement overwrites the exact bytes.
      added[key + "_bytes"] = hex_bytes(value.get_ref<const std::string&>());
      value = replaced(value.get_ref<const std::string&>());
    } else if (value.is_array() && std::any_of(value.begin(), value.end(), is_bad_string)) {
      nlohmann::json bytes = nlohmann::json::array();
      for (auto& element : value) {
        if (is_bad_string(element)) {
          bytes.push_back(hex_bytes(element.get_ref<const std::string&>()));
          element = replaced(element.get_ref<const std::string&>());
        } else {
          // The null keeps both arrays in step: "ok" and the byte FF give null and "ff". The
          // element may itself be an object or array, hence the descent.
          bytes.push_back(nullptr);
          rewrite(element);
        }
      }
      added[key + "_bytes"] = std::move(bytes);
    } else {
      rewrite(value);
    }
  }
  for (auto& [key, value] : added.items()) obj[key] = std::move(value);
}

void rewrite(nlohmann::json& doc) {
  if (doc.is_object()) {
    rewrite_object(doc);
  } else if (doc.is_array()) {
    // Only arrays that are not a member's own (an array in an array) land
    // here: the bytes have no member to stand beside, so they are replaced.
    for (auto& element : doc) {
      if (is_bad_string(element)) element = replaced(element.get_ref<const std::string&>());
      else rewrite(element);
    }
  }
}

void escape_byte(std::string& out, unsigned char b) {
  switch (b) {
  case '\n': out += "\\n"; return;
  case '\r': out += "\\r"; return;
  default: {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02x", b);
    out += buf;
  }
  }
}

} // namespace

nlohmann::json lossless(nlohmann::json doc) {
  // A bare string has no member to carry its hex, so here the replacement is all that remains.
  if (is_bad_string(doc)) return replaced(doc.get_ref<const std::string&>());
  rewrite(doc);
  return doc;
}

std::string escaped(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t n = utf8_sequence(s, i);
    if (n == 0 || (n == 1 && ((b < 0x20 && b != '\t') || b == 0x7F))) {
      escape_byte(out, b);
      ++i;
    } else if (n == 2 && b == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(s[i + 1]));
      out += buf;
      i += 2;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::vector<std::string> escaped_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (size_t from = 0;;) {
    size_t nl = text.find('\n', from);
    // The split comes before the escaping, which would turn each \n into visible text. Empty text
    // gives one empty line, and a final \n gives an empty last one.
    std::string line = escaped(text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from));
    // 0x56 is "V", so "VERDICT: x" becomes "\x56ERDICT: x".
    if (line.rfind("VERDICT:", 0) == 0) line = "\\x56" + line.substr(1);
    lines.push_back(std::move(line));
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  return lines;
}

} // namespace tovrask
