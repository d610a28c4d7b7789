// Rasterises the text screen with a PSF font and encodes it through libpng.
#include "screenshot.h"

#include <png.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "cp437.h"
#include "output_file.h"

namespace tovrask::screen {

// Turns text cells into pixels and pixels into PNG bytes. draw looks up each cell's colours and
// glyph and fills one row-major image, painting the cursor last, over the finished cells.
// encode_png runs a png_writer that collects libpng's output in a string, and write_png hands that
// string to the file writer.
image draw(const text_screen& screen, const psf_font& font, std::optional<cursor_shape> cursor) {
  image out;
  out.width = columns * font.width();
  out.height = rows * font.height();
  out.pixels.resize(static_cast<size_t>(out.width) * out.height);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) {
      const cell& x = screen.at(r, c);
      const rgb fg = vga_palette[x.attribute & 0x0F];
      // Bit 7 is masked off, so attribute 0x9E gives background 1 and foreground 14.
      const rgb bg = vga_palette[(x.attribute >> 4) & 0x07];
      const char32_t code = x.character == 0 ? U' ' : cp437[x.character];
      // With an 8x16 font, pixel (4, 3) of the cell at row 1, column 2 goes to index (16 + 3) *
      // 640 + 16 + 4 = 12180.
      for (int y = 0; y < font.height(); ++y)
        for (int px = 0; px < font.width(); ++px)
          out.pixels[(r * font.height() + y) * out.width + c * font.width() + px] =
              font.pixel(code, px, y) ? fg : bg;
    }
  if (cursor && cursor->cell >= 0 && cursor->cell < rows * columns) {
    const int r = cursor->cell / columns, c = cursor->cell % columns;
    const rgb fg = vga_palette[screen.at(r, c).attribute & 0x0F];
    // A last_line of 15 on a font 14 high stops at 13, which keeps the fill from running into the
    // row below.
    for (int y = cursor->first_line; y <= std::min(cursor->last_line, font.height() - 1); ++y)
      for (int px = 0; px < font.width(); ++px) out.pixels[(r * font.height() + y) * out.width + c * font.width() + px] = fg;
  }
  return out;
}

namespace {

// libpng reports a failure by a longjmp to png_jmpbuf; encode() is the one
// place that can land there, and turns it into a false result.
class png_writer {
public:
  png_writer() {
    png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png_) info_ = png_create_info_struct(png_);
    if (!png_ || !info_) throw std::runtime_error("libpng: out of memory");
  }
  ~png_writer() { png_destroy_write_struct(&png_, &info_); }
  png_writer(const png_writer&) = delete;
  png_writer& operator=(const png_writer&) = delete;

  bool encode(const image& picture, std::string& out) {
    // setjmp returns 0 at first; an error in a later libpng call comes back here with a nonzero
    // value. Those calls stay in this function because the jump needs its frame still live.
    if (setjmp(png_jmpbuf(png_))) return false;
    // The address of out travels as the io pointer, which append fetches back to add each chunk.
    png_set_write_fn(png_, &out, &append, nullptr);
    png_set_IHDR(png_, info_, picture.width, picture.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png_, info_);
    for (int y = 0; y < picture.height; ++y)
      png_write_row(png_, reinterpret_cast<png_const_bytep>(&picture.pixels[static_cast<size_t>(y) * picture.width]));
    png_write_end(png_, nullptr);
    return true;
  }

private:
  static void append(png_structp png, png_bytep data, png_size_t size) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), size);
  }
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

static_assert(sizeof(rgb) == 3, "rows are handed to libpng as packed RGB");

} // namespace

std::string encode_png(const image& picture) {
  std::string out;
  png_writer writer;
  if (!writer.encode(picture, out)) throw std::runtime_error("libpng could not encode the picture");
  return out;
}

void write_png(const image& picture, const std::filesystem::path& path) {
  // Encoding finishes before write_output_file is entered, so a libpng failure throws before the
  // path is touched.
  files::write_output_file(path.string(), encode_png(picture));
}

} // namespace tovrask::screen
