// The text screen as the terminal and the PNG show it.
#include <gtest/gtest.h>

#include <png.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "ansi_render.h"
#include "screenshot.h"

using namespace tovrask::screen;

namespace {

// The double-fault screen: "Double fault! " in light magenta, 142 copies,
// the last 12 cells left as they were (here: "Z" in white on blue).
std::array<uint8_t, text_buffer_bytes> double_fault_buffer() {
  std::array<uint8_t, text_buffer_bytes> b{};
  for (size_t i = 0; i < b.size(); i += 2) b[i] = 'Z', b[i + 1] = 0x1F;
  const std::string text = "Double fault! ";
  for (size_t copy = 0, at = 0; copy < 142; ++copy)
    for (char ch : text) b[at++] = static_cast<uint8_t>(ch), b[at++] = 0x0D;
  return b;
}

TEST(TextScreen, DecodesCellsRowByRow) {
  const auto bytes = double_fault_buffer();
  const text_screen screen{std::span<const uint8_t, text_buffer_bytes>(bytes)};
  EXPECT_EQ(screen.at(0, 0), (cell{'D', 0x0D}));
  EXPECT_EQ(screen.row_text(0).substr(0, 16), "Double fault! Do");
  // The text wraps from row to row without alignment: row 1 starts at cell 80.
  EXPECT_EQ(screen.at(1, 0).character, "Double fault! "[80 % 14]);
  EXPECT_EQ(screen.at(142 * 14 - 1), (cell{' ', 0x0D}));
  EXPECT_EQ(screen.at(142 * 14), (cell{'Z', 0x1F}));
  EXPECT_EQ(screen.row_text(24).substr(68), "ZZZZZZZZZZZZ");
}

// Every row is its own 80 cells, whatever they hold; a control byte is shown
// as a dot, so that no row of the text can carry a line break of its own.
TEST(TextScreen, RowsAreEightyCellsAndControlBytesShowAsDots) {
  std::array<uint8_t, text_buffer_bytes> b{};
  for (size_t cell = 0; cell < text_buffer_bytes / 2; ++cell) b[2 * cell] = cell < 80 ? 'a' : cell == 80 ? '\n' : 'b';
  const text_screen screen{std::span<const uint8_t, text_buffer_bytes>(b)};
  EXPECT_EQ(screen.row_text(0), std::string(80, 'a'));
  EXPECT_EQ(screen.row_text(1), "." + std::string(79, 'b'));
  EXPECT_EQ(screen.row_text(24), std::string(80, 'b'));
}

TEST(AnsiRender, ColoursFollowTheAttribute) {
  const auto bytes = double_fault_buffer();
  const std::string out = render_ansi(text_screen{std::span<const uint8_t, text_buffer_bytes>(bytes)});
  // Light magenta on black, then bright white on blue for the untouched cells.
  EXPECT_EQ(out.substr(0, 12), "\x1b[95;40mDoub");
  EXPECT_NE(out.find("\x1b[97;44mZZZZZZZZZZZZ\x1b[0m\n"), std::string::npos);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), rows);
}

TEST(AnsiRender, ControlBytesShowAsBlanks) {
  std::array<uint8_t, text_buffer_bytes> bytes{};
  bytes[0] = 0x00, bytes[2] = 0x1B, bytes[4] = 0xDB;
  const std::string out = render_ansi(text_screen{std::span<const uint8_t, text_buffer_bytes>(bytes)});
  EXPECT_EQ(out.substr(0, 11), "\x1b[30;40m   ") << "no escape byte of the guest reaches the terminal";
}

TEST(PsfFont, ParsesPsf1AndPsf2WithUnicodeTables) {
  // PSF1, 256 glyphs of 2 rows, table mapping glyph 1 to 'A' and U+00C4.
  std::vector<uint8_t> psf1 = {0x36, 0x04, 0x02, 0x02};
  for (int g = 0; g < 256; ++g) psf1.push_back(g == 1 ? 0x80 : 0), psf1.push_back(g == 1 ? 0x01 : 0);
  for (int g = 0; g < 256; ++g) {
    if (g == 1) psf1.insert(psf1.end(), {'A', 0, 0xC4, 0x00});
    if (g == 2) psf1.insert(psf1.end(), {'?', 0});
    psf1.insert(psf1.end(), {0xFF, 0xFF});
  }
  const psf_font one = psf_font::parse(psf1);
  EXPECT_EQ(one.width(), 8);
  EXPECT_EQ(one.height(), 2);
  EXPECT_TRUE(one.pixel(U'A', 0, 0));
  EXPECT_TRUE(one.pixel(U'\u00C4', 7, 1));
  EXPECT_FALSE(one.pixel(U'A', 1, 0));
  EXPECT_FALSE(one.pixel(U'B', 0, 0)) << "unknown characters use the '?' glyph (blank here)";

  // PSF2, 2 glyphs 10 pixels wide (2 bytes a row), 1 row, UTF-8 table.
  std::vector<uint8_t> psf2 = {0x72, 0xB5, 0x4A, 0x86, 0, 0, 0, 0, 32, 0, 0, 0, 1, 0, 0, 0,
                               2, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 10, 0, 0, 0};
  psf2.insert(psf2.end(), {0x00, 0x00, 0x00, 0x40});                 // glyph 1: pixel 9
  psf2.insert(psf2.end(), {'?', 0xFF, 0xE2, 0x96, 0x88, 0xFF}); // glyph 1 is U+2588
  const psf_font two = psf_font::parse(psf2);
  EXPECT_EQ(two.width(), 10);
  EXPECT_TRUE(two.pixel(U'\u2588', 9, 0));
  EXPECT_FALSE(two.pixel(U'\u2588', 8, 0));

  EXPECT_THROW(psf_font::parse({1, 2, 3, 4}), font_error);
  EXPECT_THROW(psf_font::parse({0x36, 0x04, 0x00, 0x10, 0xFF}), font_error) << "truncated glyphs";
}

std::array<uint8_t, 3> png_pixel(const std::filesystem::path& path, int x, int y, int* width, int* height) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_file(&img, path.c_str()));
  img.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> buffer(PNG_IMAGE_SIZE(img));
  EXPECT_TRUE(png_image_finish_read(&img, nullptr, buffer.data(), 0, nullptr));
  *width = img.width, *height = img.height;
  const size_t at = (static_cast<size_t>(y) * img.width + x) * 3;
  return {buffer[at], buffer[at + 1], buffer[at + 2]};
}

TEST(Screenshot, DrawsTheScreenWithTheConsoleFont) {
  if (!std::filesystem::exists(default_font_path())) GTEST_SKIP() << "console-setup's fonts not installed";
  const psf_font font = psf_font::load(default_font_path());
  ASSERT_EQ(font.width(), 8);
  ASSERT_EQ(font.height(), 16);

  const auto bytes = double_fault_buffer();
  const image picture = draw(text_screen{std::span<const uint8_t, text_buffer_bytes>(bytes)}, font);
  ASSERT_EQ(picture.width, 640);
  ASSERT_EQ(picture.height, 400);
  // Some pixel of the "D" is light magenta, and its cell is black otherwise.
  int magenta = 0, black = 0;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 8; ++x) {
      const rgb p = picture.at(x, y);
      magenta += p.r == 0xFF && p.g == 0x55 && p.b == 0xFF;
      black += p.r == 0 && p.g == 0 && p.b == 0;
    }
  EXPECT_GT(magenta, 10);
  EXPECT_EQ(magenta + black, 128);

  const auto path = std::filesystem::temp_directory_path() / "tovrask_screen_test.png";
  write_png(picture, path);
  int width = 0, height = 0;
  const auto corner = png_pixel(path, 639, 399, &width, &height);
  EXPECT_EQ(width, 640);
  EXPECT_EQ(height, 400);
  EXPECT_EQ(corner, (std::array<uint8_t, 3>{0x00, 0x00, 0xAA})) << "the blue background of the last cell";
  std::filesystem::remove(path);
}

TEST(Screenshot, AnUnwritablePathFailsWithoutLeavingAFile) {
  image tiny{1, 1, {rgb{1, 2, 3}}};
  EXPECT_THROW(write_png(tiny, "/nonexistent-dir/x.png"), std::runtime_error);
}

// The cursor as QEMU draws it in text mode: the cell's scan lines from the first to the last, cut at the cell's
// height, in the cell's foreground colour; none where it starts below its end or lies off the screen.
TEST(Screenshot, DrawsTheCursorOverItsScanLines) {
  if (!std::filesystem::exists(default_font_path())) GTEST_SKIP() << "console-setup's fonts not installed";
  const psf_font font = psf_font::load(default_font_path());
  std::vector<uint8_t> bytes(text_buffer_bytes);
  for (size_t i = 0; i < bytes.size(); i += 2) bytes[i] = ' ', bytes[i + 1] = 0x1E; // yellow on blue
  const text_screen blank{std::span<const uint8_t, text_buffer_bytes>(bytes.data(), text_buffer_bytes)};
  const image plain = draw(blank, font);
  auto same = [](const rgb& a, const rgb& b) { return a.r == b.r && a.g == b.g && a.b == b.b; };
  struct row {
    cursor_shape cursor;
    int first, last; // the scan lines in yellow; none when first > last
  } const cases[] = {
      {{8 * 80, 13, 14}, 13, 14},     // the firmware's: row 8, lines 13-14
      {{24 * 80 + 79, 0, 15}, 0, 15}, // the last cell, a block
      {{3 * 80 + 5, 14, 31}, 14, 15}, // cut at the cell's last line
      {{3 * 80 + 5, 9, 4}, 1, 0},     // start below end: none
      {{2000, 0, 15}, 1, 0},          // off the screen: none
  };
  for (const auto& c : cases) {
    const image picture = draw(blank, font, c.cursor);
    int changed = 0;
    for (size_t i = 0; i < picture.pixels.size(); ++i) changed += !same(picture.pixels[i], plain.pixels[i]);
    const int lines = c.first <= c.last ? c.last - c.first + 1 : 0;
    EXPECT_EQ(changed, lines * 8) << "cell " << c.cursor.cell;
    if (!lines) continue;
    const int x = c.cursor.cell % 80 * 8, y = c.cursor.cell / 80 * 16;
    for (int l : {c.first, c.last}) EXPECT_TRUE(same(picture.at(x + 3, y + l), rgb{0xFF, 0xFF, 0x55})) << "cell " << c.cursor.cell << " line " << l;
  }
}

} // namespace
