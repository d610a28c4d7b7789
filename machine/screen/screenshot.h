// Draws the text screen with a console font and writes it as a PNG file.
#pragma once

#include <filesystem>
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

// 80 x 25 glyph cells in the attribute's colours (code page 437 for the
// characters the font knows; blink is shown as steady).
image draw(const text_screen& screen, const psf_font& font);

// Writes an 8-bit RGB PNG; throws std::runtime_error on failure, leaving
// no partial file behind.
void write_png(const image& picture, const std::filesystem::path& path);

} // namespace tovrask::screen
