// Loads PSF1 and PSF2 console fonts with their Unicode tables.
#include "psf_font.h"

#include <zlib.h>

#include <memory>

namespace tovrask::screen {
namespace {

struct gz_closer {
  void operator()(gzFile f) const { gzclose(f); }
};
using gz_file = std::unique_ptr<std::remove_pointer_t<gzFile>, gz_closer>;

// gzread reads plain files unchanged, so one path serves both forms.
std::vector<uint8_t> read_maybe_compressed(const std::filesystem::path& path) {
  gz_file file(gzopen(path.c_str(), "rb"));
  if (!file) throw font_error("cannot open font " + path.string());
  std::vector<uint8_t> bytes;
  uint8_t chunk[16384];
  for (int n; (n = gzread(file.get(), chunk, sizeof chunk)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
  return bytes;
}

// Reads without a bounds check: the caller makes sure that at + 3 lies inside b. The top byte is
// cast first, since shifting it as an int could reach the sign bit.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

constexpr uint8_t PSF1_MAGIC0 = 0x36, PSF1_MAGIC1 = 0x04;
constexpr uint8_t PSF1_MODE512 = 0x01, PSF1_MODEHASTAB = 0x02, PSF1_MODESEQ = 0x04;
constexpr uint32_t PSF2_MAGIC = 0x864AB572;
constexpr uint32_t PSF2_HAS_UNICODE_TABLE = 0x01;

} // namespace

psf_font psf_font::load(const std::filesystem::path& path) { return parse(read_maybe_compressed(path)); }

psf_font psf_font::parse(const std::vector<uint8_t>& b) {
  psf_font font;
  size_t table = 0;
  bool has_table = false;
  bool utf8_table = false;
  if (b.size() >= 4 && b[0] == PSF1_MAGIC0 && b[1] == PSF1_MAGIC1) {
    font.width_ = 8;
    // A PSF1 row is one byte, so the height is also the size of a glyph. With 512 glyphs of 16
    // bytes the table starts at 4 + 8192 = 8196.
    font.height_ = b[3];
    font.bytes_per_row_ = 1;
    font.glyph_bytes_ = b[3];
    font.glyph_count_ = (b[2] & PSF1_MODE512) ? 512 : 256;
    has_table = b[2] & (PSF1_MODEHASTAB | PSF1_MODESEQ);
    font.glyphs_.assign(b.begin() + 4, b.begin() + std::min(b.size(), 4 + font.glyph_count_ * font.glyph_bytes_));
    table = 4 + font.glyph_count_ * font.glyph_bytes_;
  } else if (b.size() >= 32 && le32(b, 0) == PSF2_MAGIC) {
    const uint32_t header = le32(b, 8);
    font.glyph_count_ = le32(b, 16);
    font.glyph_bytes_ = le32(b, 20);
    font.height_ = static_cast<int>(le32(b, 24));
    font.width_ = static_cast<int>(le32(b, 28));
    // Rows are padded to whole bytes: a width of 12 takes 2.
    font.bytes_per_row_ = (font.width_ + 7) / 8;
    has_table = le32(b, 12) & PSF2_HAS_UNICODE_TABLE;
    utf8_table = true;
    // Must come before the copy, which starts at b.begin() + header. Glyph data that ends early is
    // cut at the file's end and refused by the size check below.
    if (header > b.size()) throw font_error("truncated PSF2 header");
    font.glyphs_.assign(b.begin() + header,
                        b.begin() + std::min(b.size(), header + font.glyph_count_ * font.glyph_bytes_));
    table = header + font.glyph_count_ * font.glyph_bytes_;
  } else {
    throw font_error("not a PSF font");
  }
  // glyph() and pixel() index glyphs_ without looking at its size, so they rely on this check: all
  // glyphs present, each with room for its rows.
  if (font.width_ <= 0 || font.height_ <= 0 || font.glyph_bytes_ < font.bytes_per_row_ * font.height_ ||
      font.glyphs_.size() != font.glyph_count_ * font.glyph_bytes_)
    throw font_error("truncated or malformed PSF font");

  // unicode_ stays empty here, which tells glyph() to use the code point itself as the index.
  if (!has_table) return font;
  // Each glyph's entry lists the code points it shows, up to a terminator;
  // sequences (after the separator) are combining forms and are skipped.
  size_t index = 0;
  bool in_sequence = false;
  for (size_t at = table; at < b.size() && index < font.glyph_count_;) {
    if (!utf8_table) {
      // A lone last byte cannot form a 16-bit entry and ends the table.
      if (at + 1 >= b.size()) break;
      const uint16_t code = b[at] | b[at + 1] << 8;
      at += 2;
      if (code == 0xFFFF) {
        ++index;
        in_sequence = false;
      } else if (code == 0xFFFE) {
        in_sequence = true;
      } else if (!in_sequence) {
        font.unicode_.emplace(code, index);
      }
      continue;
    }
    const uint8_t lead = b[at];
    // 0xFF and 0xFE never occur in UTF-8, so they are tested before the byte is taken as a lead.
    // The terminator advances the index even when the glyph listed nothing, which keeps later
    // entries on their own glyphs.
    if (lead == 0xFF) {
      ++index, ++at;
      in_sequence = false;
      continue;
    }
    if (lead == 0xFE) {
      in_sequence = true, ++at;
      continue;
    }
    const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // The mask drops the length bits of the lead byte. E2 96 88 has length 3: 0xE2 & 0x0F is 2,
    // and two steps of six bits make 0x96, then 0x2588.
    char32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (int i = 1; i < length && at + i < b.size(); ++i) code = code << 6 | (b[at + i] & 0x3F);
    at += length;
    if (!in_sequence) font.unicode_.emplace(code, index);
  }
  return font;
}

// A code point missing from the table falls back to '?', then to glyph 0. The pointer leads into
// the font's own glyphs_, so it must not outlive the font.
const uint8_t* psf_font::glyph(char32_t code_point) const {
  size_t index = code_point;
  if (!unicode_.empty()) {
    auto it = unicode_.find(code_point);
    if (it == unicode_.end()) it = unicode_.find(U'?');
    index = it == unicode_.end() ? 0 : it->second;
  }
  if (index >= glyph_count_) index = '?' < glyph_count_ ? '?' : 0;
  return glyphs_.data() + index * glyph_bytes_;
}

// The highest bit is the leftmost pixel: x = 9 tests 0x40 in the row's second byte. The caller
// keeps x and y within the glyph.
bool psf_font::pixel(char32_t code_point, int x, int y) const {
  const uint8_t* g = glyph(code_point);
  return g[y * bytes_per_row_ + x / 8] & (0x80 >> (x % 8));
}

std::filesystem::path default_font_path() { return "/usr/share/consolefonts/Lat15-VGA16.psf.gz"; }

} // namespace tovrask::screen
