// The kernel's two fatal screens in host mode, recognised in the 4000 bytes of the text buffer.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace tovrask {

enum class fatal_screen { none, double_fault, kernel_return };

inline constexpr std::string_view double_fault_screen_text = "Double fault! ";
inline constexpr std::string_view kernel_return_screen_text = "Kernel cannot return()! ";
inline constexpr uint8_t fatal_attribute = 0x0D; // light magenta on black

// The bytes the kernel's fatal_paint leaves for a text: copies of its
// characters, each with the attribute, back to back from the first cell
// while a further copy still ends before the end of the screen. The bytes
// after the last copy are not part of it.
std::vector<uint8_t> fatal_paint_bytes(std::string_view text, uint8_t attribute = fatal_attribute);

// Which fatal screen the buffer holds, from its painted part only.
fatal_screen recognise_fatal_screen(const std::vector<uint8_t>& screen);

} // namespace tovrask
