// The ways the hypervisor can be made wrong on purpose (fault=KIND), the same kinds as the in-process model's.
#pragma once

namespace hv {

enum class hv_fault {
  none,
  eax_clobbered,         // EAX overwritten when the fault is delivered
  error_code_at_top,     // the error code where the faulting address belongs
  store_skipped,         // the faulting store skipped, nothing delivered
  page_writable,         // the page of 0x37373737 left writable
  exit_returns,          // HV_OP_EXIT returns to the guest
  set_handler_moves_esp, // HV_OP_SET_HANDLER returns with ESP moved by one word
  fault_ends_guest,      // the fault ends the guest instead of reaching the handler
  set_handler_ignored,   // HV_OP_SET_HANDLER returns but registers nothing
  frame_eip_wrong,       // the frame's faulting-EIP word is 0
  registers_clobbered,   // EBX, ECX, EDX, ESI, EDI, EBP overwritten on delivery
  exit_status_lost,      // HV_OP_EXIT reports status 0 whatever the guest passed
};

// false when the name is no kind
bool hv_fault_named(const char* name, hv_fault* kind);
const char* name_of(hv_fault kind);

// The one kind this run has; every wrong behaviour asks for its own by name.
void set_active_fault(hv_fault kind);
bool wrong(hv_fault kind);

} // namespace hv
