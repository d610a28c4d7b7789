// The bare-metal hypervisor's account of a guest run (its lines, its end, the debug-exit code) set against what the guest was seen to do, on either backend.
#pragma once

#include <optional>
#include <string>

#include "judge/outcome.h"

namespace tovrask {

// Its lines from COM1's text, and the debug-exit code from QEMU's exit
// status (code * 2 + 1) when QEMU ended by itself. A hypervisor that writes
// no line of the reference's ("tovrask-hv: ...") is another's: all its
// lines are kept, at most max_foreign_lines of them, each cut to
// max_foreign_line_bytes.
// QEMU's isa-debug-exit device ends QEMU with the status (value << 1) | 1,
// in the 8 bits of a process's exit status.
inline int debug_exit_status(uint32_t value) { return static_cast<int>(((value << 1) | 1) & 0xFF); }

tovrask::hypervisor_report read_hypervisor_report(const std::string& com1, std::optional<int> qemu_status);
inline constexpr size_t max_foreign_lines = 64, max_foreign_line_bytes = 240;

// Whether COM1 holds a line of the reference hypervisor's: only then is
// its account held against the guest.
bool reference_hypervisor_wrote(const std::string& com1);

// The run's stop: the one the guest's own last act gives (`seen`: its exit
// hypercall and status, a spin, an unknown hypercall, a ud2 with no
// handler), else the hypervisor's end, which alone knows of exceptions the
// guest cannot be seen to take. Each is checked against the other and the
// debug-exit code against the end line; what does not fit is written into
// `hv.disagreement`. None when neither says how the run ended.
// Another hypervisor's (`reference` false) texts decide nothing: the
// guest's act is the stop, and without one the run crashed.
std::optional<tovrask::stop> guest_stop(const std::optional<tovrask::stop>& seen, tovrask::hypervisor_report& hv, bool reference = true);

// A hypervisor run on the in-process PC, in the guest's terms: its end from
// the guest's acts (`out.hosted`) and the hypervisor's account (its lines on
// COM1, its debug-exit write), the PC's own end kept beside them. An outcome
// already in the guest's terms is left as it is.
void judged_from_the_guest(outcome& out);
// Whether `o` is a hosted run's outcome still in the PC's terms.
inline bool judged_as_the_pc(const outcome& o) { return o.hosted && o.mode == boot_mode::host; }

}  // namespace tovrask
