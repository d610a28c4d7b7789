// A PC console font in PSF format (version 1 or 2, plain or gzip-compressed).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <vector>

namespace tovrask::screen {

struct font_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class psf_font {
public:
  // Reads the file; throws font_error when it is missing or not a PSF font.
  static psf_font load(const std::filesystem::path& path);
  // Parses the font from its bytes (already decompressed).
  static psf_font parse(const std::vector<uint8_t>& bytes);

  int width() const { return width_; }
  int height() const { return height_; }
  // Whether pixel (x, y) of the glyph for this Unicode code point is set;
  // a character without a glyph of its own shows as "?".
  bool pixel(char32_t code_point, int x, int y) const;

private:
  const uint8_t* glyph(char32_t code_point) const;

  int width_ = 0;
  int height_ = 0;
  size_t bytes_per_row_ = 0;
  size_t glyph_bytes_ = 0;
  size_t glyph_count_ = 0;
  std::vector<uint8_t> glyphs_;
  std::map<char32_t, size_t> unicode_; // empty: glyph index is the code
};

// The 8x16 VGA font of Debian's console-setup, where installed.
std::filesystem::path default_font_path();

} // namespace tovrask::screen
