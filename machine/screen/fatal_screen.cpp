// fatal_paint's pattern, computed the way the kernel paints it, and compared with a screen.
#include "fatal_screen.h"

#include <algorithm>

#include "text_screen.h"

namespace tovrask {

// Lays out one copy of the text as character and attribute pairs, repeats it, and recognises a
// screen by comparing its start with that pattern.
std::vector<uint8_t> fatal_paint_bytes(std::string_view text, uint8_t attribute) {
  std::vector<uint8_t> one;
  for (char c : text) {
    one.push_back(static_cast<uint8_t>(c));
    one.push_back(attribute);
  }
  std::vector<uint8_t> out;
  if (one.empty()) return out;
  // The strict bound leaves out a further copy that would end exactly at 4000. A 14-character text
  // takes 28 bytes: 142 copies make 3976, and another would reach 4004.
  do out.insert(out.end(), one.begin(), one.end());
  while (out.size() + one.size() < screen::text_buffer_bytes);
  return out;
}

fatal_screen recognise_fatal_screen(const std::vector<uint8_t>& screen) {
  auto holds = [&](std::string_view text) {
    auto painted = fatal_paint_bytes(text);
    // The size test comes first because std::equal reads painted.size() bytes from screen.
    return screen.size() >= painted.size() && std::equal(painted.begin(), painted.end(), screen.begin());
  };
  if (holds(double_fault_screen_text)) return fatal_screen::double_fault;
  if (holds(kernel_return_screen_text)) return fatal_screen::kernel_return;
  return fatal_screen::none;
}

} // namespace tovrask
