// The one line that ends every run, and the debug-exit code that goes with it.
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

const char* name_of(end_kind kind);

// "tovrask-hv: end KIND: TEXT" on the simulator log and COM1, then the
// debug-exit device, then cli; hlt for good.
[[noreturn]] void end_run(end_kind kind, const char* format, ...) __attribute__((format(printf, 2, 3)));
// "tovrask-hv: TEXT", a line that ends nothing.
void report(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace hv
