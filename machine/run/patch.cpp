// Parsing WHERE=HEX against the image's symbols.
#include "run/patch.h"

#include <cctype>
#include <string>

namespace tovrask {

namespace {

// Turns a WHERE=HEX argument into an address and the bytes to put there. parse_patch() splits at
// the first equals sign, tries WHERE as a number and only then as a symbol, and reads HEX in pairs
// of digits. The helpers answer bad input with nullopt or -1, which parse_patch() turns into an
// exception that quotes the patch.
std::optional<uint32_t> number(std::string_view t) {
  if (t.empty()) return std::nullopt;
  int base = 10;
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t.remove_prefix(2);
  }
  uint64_t v = 0;
  for (char c : t) {
    int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
            : base == 16 && std::isxdigit(static_cast<unsigned char>(c)) ? std::tolower(c) - 'a' + 10
                                                                         : -1;
    if (d < 0 || d >= base) return std::nullopt;
    v = v * base + d;
    if (v > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

int hex_digit(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) ? (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10) : -1;
}

} // namespace

memory_patch parse_patch(std::string_view text, const symbol_table& symbols) {
  auto eq = text.find('=');
  if (eq == std::string_view::npos) throw std::invalid_argument("patch " + std::string(text) + ": expected WHERE=HEX");
  std::string_view where = text.substr(0, eq), hex = text.substr(eq + 1);
  std::string what = "patch " + std::string(text) + ": ";

  memory_patch p{};
  if (auto n = number(where)) {
    p.address = *n;
  } else {
    // For test_main+0x4 the name is test_main and the offset 4; with no plus sign, substr takes
    // the whole of WHERE.
    auto plus = where.find('+');
    std::string name(where.substr(0, plus));
    auto s = symbols.find(name);
    if (!s) throw std::invalid_argument(what + "the image has no symbol " + name);
    uint32_t offset = 0;
    if (plus != std::string_view::npos) {
      auto o = number(where.substr(plus + 1));
      if (!o) throw std::invalid_argument(what + "bad offset " + std::string(where.substr(plus + 1)));
      offset = *o;
    }
    // Added in 64 bits, since a 32-bit sum would wrap to a low address unnoticed.
    if (uint64_t(s->address) + offset > 0xFFFFFFFFu) throw std::invalid_argument(what + "the offset runs past 4 GiB");
    p.address = s->address + offset;
  }
  if (hex.empty() || hex.size() % 2) throw std::invalid_argument(what + "the bytes must be an even number of hex digits");
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) throw std::invalid_argument(what + "not a hex digit in " + std::string(hex));
    p.bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  // The end may be 4 GiB exactly: one byte at 0xFFFFFFFF passes, two are refused.
  if (uint64_t(p.address) + p.bytes.size() > 0x100000000ull) throw std::invalid_argument(what + "runs past 4 GiB");
  return p;
}

} // namespace tovrask
