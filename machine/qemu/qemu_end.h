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
  halted,        // host mode: hlt with interrupts off; QEMU was killed
  debug_exit,    // host mode: a write to the debug-exit port ended QEMU
};
const char* to_string(end_kind kind);

// The stop the machine would report: where (a spin's site, or where a
// timed-out guest was), `detail` as QEMU told it (its shutdown reason and
// exit status, the time bound), and for a spin at the very start of a
// function the function that called it.
tovrask::stop stop_of(end_kind kind, uint32_t eip, const std::string& where, const std::string& detail,
                      const std::optional<std::string>& caller);

// The PC's stop for a processor halted with interrupts off, in its words;
// eip is the hlt's address.
tovrask::stop halted_stop(uint32_t eip, const std::string& where);
// The PC's stop for a write to the debug-exit port, from QEMU's exit status
// ((value << 1) | 1 in 8 bits): only the value's low 7 bits come through.
tovrask::stop debug_exit_stop(int qemu_status);

inline constexpr uint32_t vga_text_address = 0xB8000;
inline constexpr uint32_t vga_text_bytes = 4000;

}  // namespace tovrask::qemu
