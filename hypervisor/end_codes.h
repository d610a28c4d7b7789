// The hypervisor's ends by name and debug-exit code: one table for the hypervisor and for the tool that reads its line.
#pragma once

#include <stdint.h>

namespace hv {

// Each end, named as the in-process machine names its stops, with its
// isa-debug-exit code (QEMU's exit status is code * 2 + 1).
enum class end_kind : uint32_t {
  exit_hypercall = 0x10,         // HV_OP_EXIT
  guest_exception = 0x11,        // an exception with nowhere to go, or one the fault ends the guest with
  triple_fault = 0x12,           // the handler's frame cannot be written
  bad_hypercall = 0x13,          // an unknown operation, arguments that cannot be read
  privileged_instruction = 0x14, // one the hypervisor does not emulate
  spin = 0x15,                   // the guest jumps to itself: it stopped for good
  bad_input = 0x20,              // no guest ran: a bad command line or guest image
  hypervisor_fault = 0x21,       // an exception inside the hypervisor itself
};

struct end_name {
  end_kind kind;
  const char* name; // KIND of "tovrask-hv: end KIND: TEXT"
};

inline constexpr end_name end_names[] = {
    {end_kind::exit_hypercall, "exit_hypercall"},
    {end_kind::guest_exception, "guest_exception"},
    {end_kind::triple_fault, "triple_fault"},
    {end_kind::bad_hypercall, "bad_hypercall"},
    {end_kind::privileged_instruction, "privileged_instruction"},
    {end_kind::spin, "spin"},
    {end_kind::bad_input, "bad_input"},
    {end_kind::hypervisor_fault, "hypervisor_fault"},
};

// The prefix of every line the hypervisor writes.
inline constexpr const char line_prefix[] = "tovrask-hv: ";

} // namespace hv
