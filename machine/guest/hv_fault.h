// Ways to make the reference hypervisor wrong on purpose, and whether the test can see each one.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace tovrask {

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
  frame_eip_wrong,       // the frame's faulting-EIP word is wrong
  registers_clobbered,   // EBX, ECX, EDX, ESI, EDI, EBP overwritten on delivery
  exit_status_lost,      // HV_OP_EXIT reports status 0 whatever the guest passed
};

// Each kind's name, as --hv-fault and the bare-metal hypervisor's fault= take
// it, in the order of the enum: the one list both hypervisors read.
inline constexpr const char* hv_fault_names[] = {
    "none", "eax-clobbered", "error-code-at-top", "store-skipped", "page-writable", "exit-returns",
    "set-handler-moves-esp", "fault-ends-guest", "set-handler-ignored", "frame-eip-wrong", "registers-clobbered",
    "exit-status-lost",
};
static_assert(sizeof hv_fault_names / sizeof hv_fault_names[0] == static_cast<unsigned>(hv_fault::exit_status_lost) + 1,
              "a name per kind");

struct hv_fault_info {
  hv_fault kind;
  std::string_view name;  // as given to --hv-fault
  std::string_view wrong; // what the hypervisor does wrong
  bool visible;           // whether the test can tell this hypervisor from a correct one
  std::string_view why;   // the reason, from what the test relies on
  bool by_judge;          // visible only to the judge, which holds the run to the test's chain of acts: not in an image without them
};

std::span<const hv_fault_info> hv_faults(); // every kind, `none` first
const hv_fault_info& info_of(hv_fault kind);
std::optional<hv_fault> hv_fault_named(std::string_view name);

} // namespace tovrask
