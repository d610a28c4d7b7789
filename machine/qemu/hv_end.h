// The bare-metal hypervisor's account of a guest run (its lines, its end, the debug-exit code) set against what the guest was seen to do.
#pragma once

#include <optional>
#include <string>

#include "run/outcome.h"

namespace tovrask::qemu {

// Its lines from COM1's text, and the debug-exit code from QEMU's exit
// status (code * 2 + 1) when QEMU ended by itself.
tovrask::hypervisor_report read_hypervisor_report(const std::string& com1, std::optional<int> qemu_status);

// The run's stop: the one the guest's own last act gives (`seen`: its exit
// hypercall and status, a spin, an unknown hypercall, a ud2 with no
// handler), else the hypervisor's end, which alone knows of exceptions the
// guest cannot be seen to take. Each is checked against the other and the
// debug-exit code against the end line; what does not fit is written into
// `hv.disagreement`. None when neither says how the run ended.
std::optional<tovrask::stop> guest_stop(const std::optional<tovrask::stop>& seen, tovrask::hypervisor_report& hv);

}  // namespace tovrask::qemu
