// The ways a QEMU run ends, and how each is told as the machine's stop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "judge/outcome.h"

namespace tovrask::qemu {

enum class end_kind {
  spin,          // reached a jump to itself
  triple_fault,  // the processor reset; QEMU ended (-no-reboot)
  exited,        // QEMU ended for another reason
  timeout,       // the time bound passed; QEMU was killed
};
const char* to_string(end_kind kind);

// The stop the machine would report: where (a spin's site, or where a
// timed-out guest was), `detail` as QEMU told it (its shutdown reason and
// exit status, the time bound), and for a spin at the very start of a
// function the function that called it.
tovrask::stop stop_of(end_kind kind, uint32_t eip, const std::string& where, const std::string& detail,
                      const std::optional<std::string>& caller);

inline constexpr uint32_t vga_text_address = 0xB8000;
inline constexpr uint32_t vga_text_bytes = 4000;

}  // namespace tovrask::qemu
