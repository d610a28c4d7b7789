// Shows the text screen in a terminal, with its colours.
#pragma once

#include <string>

#include "text_screen.h"

namespace tovrask::screen {

// 25 lines of 80 characters with SGR colour changes where the attribute
// changes, and a reset at the end of every line. Blink is not shown.
std::string render_ansi(const text_screen& screen);

} // namespace tovrask::screen
