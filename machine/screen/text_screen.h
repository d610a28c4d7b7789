// The VGA colour text screen: 80 x 25 cells of character and attribute.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace tovrask::screen {

inline constexpr uint32_t text_buffer_address = 0xB8000;
inline constexpr int columns = 80;
inline constexpr int rows = 25;
inline constexpr size_t text_buffer_bytes = columns * rows * 2; // 4000

struct cell {
  uint8_t character;
  uint8_t attribute; // low nibble foreground, bits 4-6 background, bit 7 blink
  bool operator==(const cell&) const = default;
};

class text_screen {
public:
  // A blank screen: spaces in light grey on black, as after a mode set.
  text_screen();
  // The 4000 bytes of the text buffer, character then attribute per cell.
  explicit text_screen(std::span<const uint8_t, text_buffer_bytes> buffer);

  const cell& at(int row, int column) const { return cells_[row * columns + column]; }
  const cell& at(int index) const { return cells_[index]; }

  // One line per row, characters only, trailing spaces kept.
  std::string row_text(int row) const;

private:
  std::array<cell, columns * rows> cells_;
};

} // namespace tovrask::screen
