// A host run's screen for people: the text buffer in the terminal and as a PNG.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "request/options.h"

namespace tovrask::request {

// The 25 rows of the screen, with colours (ANSI) or without (text), or
// nothing; automatic means colours on a terminal and text otherwise.
std::string screen_lines(const std::vector<uint8_t>& screen, screen_form form, bool terminal);

// Writes the run's screen as a PNG: QEMU's own screendump when QEMU took
// one, else the text buffer drawn with the console font; throws
// std::runtime_error (font missing, file not writable). A QEMU that ended
// before its screen could be read (before the kernel's entry, or by the
// debug-exit port) leaves none: then nothing is written, and the note for
// the report that says so is returned.
std::optional<std::string> write_screenshot(const outcome& out, const std::string& path);

} // namespace tovrask::request
