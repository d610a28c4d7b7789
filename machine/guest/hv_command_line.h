// The reference hypervisor's bound on its command line: one number for the hypervisor that keeps it and the tool that hands it over.
#pragma once

namespace tovrask {

// Bytes of text before the NUL, the loader's name for the hypervisor
// included: a longer line is refused, never cut.
inline constexpr unsigned hv_command_line_max = 8191;

} // namespace tovrask
