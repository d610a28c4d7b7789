// Names of the stop reasons, as the reports print them.
#include "judge/outcome.h"

namespace tovrask {

// Turns a stop reason or a boot mode into the fixed word that the JSON report prints for it. Each
// enumerator's word is its own spelling, and a value outside the enumeration falls past the switch
// to "unknown". The views point at string literals, so they outlive the outcome they describe.
std::string_view name_of(stop_reason r) {
  switch (r) {
  case stop_reason::exit_hypercall: return "exit_hypercall";
  case stop_reason::spin: return "spin";
  case stop_reason::guest_exception: return "guest_exception";
  case stop_reason::triple_fault: return "triple_fault";
  case stop_reason::bad_hypercall: return "bad_hypercall";
  case stop_reason::privileged_instruction: return "privileged_instruction";
  case stop_reason::unmapped_access: return "unmapped_access";
  case stop_reason::instruction_limit: return "instruction_limit";
  case stop_reason::time_limit: return "time_limit";
  case stop_reason::halted: return "halted";
  case stop_reason::debug_exit: return "debug_exit";
  case stop_reason::breakpoint: return "breakpoint";
  case stop_reason::call_returned: return "call_returned";
  }
  return "unknown";
}

std::string_view name_of(boot_mode m) { return m == boot_mode::host ? "host" : "guest"; }

} // namespace tovrask
