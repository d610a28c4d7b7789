// The hypercalls, int 0xDE with the operation in EAX and arguments as words from [ESP] up: one function each.
#include "cpu.h"
#include "end_run.h"
#include "guest.h"
#include "hv_fault.h"
#include "layout.h"

namespace hv {

namespace {
constexpr uint32_t refused = 0xFFFFFFFF;

// The first hypercall shows where the guest runs: its privilege from the
// saved CS, paging and write protection from CR0 as the processor has it.
void report_first(const trap_frame& f) {
  if (guest.hypercall_seen) return;
  guest.hypercall_seen = true;
  uint32_t cr0 = cpu::read_cr0();
  report("first hypercall at CPL %u (CS 0x%x), CR0 0x%x: paging %s, write protect %s", f.cs & 3, f.cs, cr0,
         cr0 & HV_CR0_PG ? "on" : "off", cr0 & HV_CR0_WP ? "on" : "off");
}

void set_handler(trap_frame& f) {
  uint32_t esp = f.user_esp;
  if (!guest_readable(esp, 12)) end_run(end_kind::bad_hypercall, "HV_OP_SET_HANDLER arguments at ESP 0x%x cannot be read", esp);
  uint32_t vector = guest_read32(esp), address = guest_read32(esp + 4), flags = guest_read32(esp + 8);
  f.eax = 0;
  if (wrong(hv_fault::set_handler_ignored)) {
    // returns as if registered
  } else if (vector >= exception_vectors) {
    f.eax = refused;
  } else {
    guest.handlers[vector] = {true, address, flags};
  }
  if (wrong(hv_fault::set_handler_moves_esp)) f.user_esp = esp + 4;
}

void exit(trap_frame& f) {
  uint32_t esp = f.user_esp;
  if (!guest_readable(esp, 4)) end_run(end_kind::bad_hypercall, "HV_OP_EXIT status at ESP 0x%x cannot be read", esp);
  uint32_t status = guest_read32(esp);
  if (wrong(hv_fault::exit_returns)) {
    f.eax = 0;
    return;
  }
  uint32_t reported = wrong(hv_fault::exit_status_lost) ? 0 : status;
  end_run(end_kind::exit_hypercall, "exit hypercall with status 0x%x", reported);
}
} // namespace

void hypercall(trap_frame& f) {
  report_first(f);
  switch (f.eax) {
  case op_set_handler: return set_handler(f);
  case op_exit: return exit(f);
  default: end_run(end_kind::bad_hypercall, "unknown hypercall operation %u", f.eax);
  }
}

} // namespace hv
