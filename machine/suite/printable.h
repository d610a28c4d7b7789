// Text for one line on a terminal or in a report: control bytes as \xHH, so guest or file bytes cannot move the cursor or break the line.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace tovrask::suite {

inline std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

} // namespace tovrask::suite
