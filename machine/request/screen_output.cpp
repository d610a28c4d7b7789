// Terminal and PNG renderings of the text buffer a host run left.
#include "request/screen_output.h"

#include "output_file.h"
#include "judge/guest_text.h"
#include "screen/ansi_render.h"
#include "screen/screenshot.h"

namespace tovrask::request {

namespace {
// Copies nothing: the span points into `bytes`, whose size must equal its fixed extent, so any
// other size yields a default-constructed screen. Both callers check the size beforehand.
screen::text_screen decoded(const std::vector<uint8_t>& bytes) {
  if (bytes.size() != screen::text_buffer_bytes) return screen::text_screen{};
  return screen::text_screen{std::span<const uint8_t, screen::text_buffer_bytes>(bytes.data(), screen::text_buffer_bytes)};
}
} // namespace

std::string screen_lines(const std::vector<uint8_t>& bytes, screen_form form, bool terminal) {
  // An empty or wrongly sized buffer gives an empty string, not an error, unlike write_screenshot,
  // which throws or returns a note.
  if (form == screen_form::none || bytes.size() != screen::text_buffer_bytes) return "";
  screen::text_screen s = decoded(bytes);
  // With `automatic` and no terminal, control falls through to the plain rows below, just as for
  // the text form.
  if (form == screen_form::ansi || (form == screen_form::automatic && terminal)) return screen::render_ansi(s);
  std::string out;
  // The rows are the guest's text: none may pass for the verdict line.
  for (int r = 0; r < screen::rows; ++r) out += escaped_lines(s.row_text(r)).front() + "\n";
  return out;
}

std::optional<std::string> write_screenshot(const outcome& out, const std::string& path) {
  std::string png;
  if (out.qemu && !out.qemu->screendump_png.empty()) {
    png.assign(out.qemu->screendump_png.begin(), out.qemu->screendump_png.end()); // QEMU's own picture of its display
  } else {
    // Must come before the size check: an empty screen from QEMU returns a note, while an empty
    // one without QEMU, or a wrong size from either, throws.
    if (out.qemu && out.screen.empty())
      return "tovrask: --screenshot " + path + " not written: QEMU ended before its screen could be read";
    if (out.screen.size() != screen::text_buffer_bytes) throw std::runtime_error("the run left no screen to draw");
    auto font = screen::psf_font::load(screen::default_font_path());
    std::optional<screen::cursor_shape> cursor;
    // Without device state, or with the cursor off, `cursor` stays empty.
    if (out.devices && !out.devices->cursor.off) {
      const auto& c = out.devices->cursor;
      cursor = screen::cursor_shape{c.location, c.first_line, c.last_line};
    }
    png = screen::encode_png(screen::draw(decoded(out.screen), font, cursor));
  }
  try {
    // Only the write is inside the try, so exceptions from font loading or drawing propagate
    // unchanged, without the --screenshot prefix.
    files::write_output_file(path, png);
  } catch (const files::output_file_error& e) {
    throw input_error("--screenshot " + path + ": " + e.what());
  }
  return std::nullopt;
}

} // namespace tovrask::request
