// Draws the text screen with a console font and writes it as a PNG file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "palette.h"
#include "psf_font.h"
#include "text_screen.h"

namespace tovrask::screen {

struct image {
  int width = 0;
  int height = 0;
  std::vector<rgb> pixels; // row by row
  const rgb& at(int x, int y) const { return pixels[y * width + x]; }
};

// The text cursor: the cell it is on (row * 80 + column; off the screen,
// none) and the scan lines it covers, as the CRT controller gives them.
struct cursor_shape {
  int cell;
  int first_line, last_line;
};

// 80 x 25 glyph cells in the attribute's colours (code page 437 for the
// characters the font knows; blink is shown as steady). The cursor is drawn
// as QEMU draws it in text mode: its scan lines, cut at the cell's last,
// filled in the cell's foreground colour; none where it starts below where
// it ends. Steady, where QEMU's blinks.
image draw(const text_screen& screen, const psf_font& font, std::optional<cursor_shape> cursor = std::nullopt);

// The picture as an 8-bit RGB PNG file's bytes.
std::string encode_png(const image& picture);

// Writes the PNG as files::write_output_file does: only over a regular file
// or as a new one; throws std::runtime_error (files::output_file_error for a
// path it refuses), leaving nothing behind.
void write_png(const image& picture, const std::filesystem::path& path);

} // namespace tovrask::screen
