// Renders the text screen as ANSI-coloured terminal lines.
#include "ansi_render.h"

#include "palette.h"

namespace tovrask::screen {
namespace {

// The low nibble picks the foreground, 30-37 or bright 90-97, and bits 4-6 the background, 40-47.
// Attribute 0x1F gives "97;44", white on blue.
std::string sgr(uint8_t attribute) {
  const int fg = vga_to_ansi[attribute & 0x0F];
  const int bg = vga_to_ansi[(attribute >> 4) & 0x07];
  return "\x1b[" + std::to_string(fg < 8 ? 30 + fg : 90 + fg - 8) + ";" + std::to_string(40 + bg) + "m";
}

} // namespace

std::string render_ansi(const text_screen& screen) {
  std::string out;
  for (int r = 0; r < rows; ++r) {
    // No attribute equals -1, so each row sets its colours anew after the reset that ended the row
    // before.
    int current = -1;
    for (int c = 0; c < columns; ++c) {
      const cell& x = screen.at(r, c);
      const int attribute = x.attribute & 0x7F;
      if (attribute != current) {
        out += sgr(static_cast<uint8_t>(attribute));
        current = attribute;
      }
      out.push_back(x.character >= 0x20 && x.character < 0x7F ? static_cast<char>(x.character) : ' ');
    }
    out += "\x1b[0m\n";
  }
  return out;
}

} // namespace tovrask::screen
