// Decodes the 4000 bytes of the VGA text buffer into cells.
#include "text_screen.h"

namespace tovrask::screen {

text_screen::text_screen() { cells_.fill(cell{' ', 0x07}); }

text_screen::text_screen(std::span<const uint8_t, text_buffer_bytes> buffer) {
  for (size_t i = 0; i < cells_.size(); ++i) cells_[i] = cell{buffer[2 * i], buffer[2 * i + 1]};
}

std::string text_screen::row_text(int row) const {
  std::string line;
  for (int c = 0; c < columns; ++c) {
    const uint8_t ch = at(row, c).character;
    line.push_back(ch >= 0x20 && ch < 0x7F ? static_cast<char>(ch) : '.');
  }
  return line;
}

} // namespace tovrask::screen
