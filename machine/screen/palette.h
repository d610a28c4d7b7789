// The 16 colours of the VGA text mode palette.
#pragma once

#include <array>
#include <cstdint>

namespace tovrask::screen {

struct rgb {
  uint8_t r, g, b;
};

// Index order of the VGA attribute byte: black, blue, green, cyan, red,
// magenta, brown, light grey, then the bright eight. Values of the
// standard BIOS palette (6-bit DAC values scaled to 8 bits).
inline constexpr std::array<rgb, 16> vga_palette = {{
    {0x00, 0x00, 0x00}, {0x00, 0x00, 0xAA}, {0x00, 0xAA, 0x00}, {0x00, 0xAA, 0xAA},
    {0xAA, 0x00, 0x00}, {0xAA, 0x00, 0xAA}, {0xAA, 0x55, 0x00}, {0xAA, 0xAA, 0xAA},
    {0x55, 0x55, 0x55}, {0x55, 0x55, 0xFF}, {0x55, 0xFF, 0x55}, {0x55, 0xFF, 0xFF},
    {0xFF, 0x55, 0x55}, {0xFF, 0x55, 0xFF}, {0xFF, 0xFF, 0x55}, {0xFF, 0xFF, 0xFF},
}};

// The same colour as an ANSI SGR colour number (0-7; bright ones add 8).
inline constexpr std::array<int, 16> vga_to_ansi = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};

} // namespace tovrask::screen
