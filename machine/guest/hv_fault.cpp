// The table of hypervisor faults: names for the command line and what the test can and cannot see.
#include "guest/hv_fault.h"

#include <array>
#include <stdexcept>

namespace tovrask {

namespace {
// Holds one constant table that pairs each deliberate hypervisor fault with its command-line
// spelling, the wrong behaviour, and whether and why a run shows it. One function hands out the
// whole table, one goes from an enum value to its row, and one goes from a spelling back to the
// enum value. Spellings are fetched from the shared name list with the enum value as index, so
// that list and the enum must keep the same order.
constexpr std::string_view name(hv_fault kind) { return hv_fault_names[static_cast<unsigned>(kind)]; }

// The size is written out, so a new kind needs both a row and a higher count. A count larger than
// the number of rows still compiles and leaves zeroed rows whose kind reads as none.
constexpr std::array<hv_fault_info, 12> table{{
    {hv_fault::none, name(hv_fault::none), "nothing: the reference hypervisor", true,
     "a correct hypervisor must pass", false},
    {hv_fault::eax_clobbered, name(hv_fault::eax_clobbered), "EAX is overwritten when the page fault is delivered", true,
     "the handler compares EAX with the word on top of its stack: 0xBAD", false},
    {hv_fault::error_code_at_top, name(hv_fault::error_code_at_top), "the error code is pushed where the faulting address belongs", true,
     "the word on top of the handler's stack is no longer 0x37373737: 0xBAD", false},
    {hv_fault::store_skipped, name(hv_fault::store_skipped), "the faulting store is skipped and nothing is delivered", true,
     "control comes back after the store: \"*****FAIL*****\" and test_main returns", false},
    {hv_fault::page_writable, name(hv_fault::page_writable), "the page of 0x37373737 is left writable", true,
     "the store does not fault: \"*****FAIL*****\" and test_main returns", false},
    {hv_fault::exit_returns, name(hv_fault::exit_returns), "HV_OP_EXIT returns to the guest", true,
     "the handler's ud2 after the exit hypercall raises an invalid-opcode exception", false},
    {hv_fault::set_handler_moves_esp, name(hv_fault::set_handler_moves_esp), "HV_OP_SET_HANDLER returns with ESP moved up by one word", false,
     "the code that would pop the arguments with the wrong ESP runs only after the store, which a passing run never returns from", false},
    {hv_fault::fault_ends_guest, name(hv_fault::fault_ends_guest), "the page fault ends the guest instead of reaching the handler", true,
     "the guest stops without an exit hypercall: no verdict, a crash", false},
    {hv_fault::set_handler_ignored, name(hv_fault::set_handler_ignored), "HV_OP_SET_HANDLER returns but registers nothing", true,
     "the page fault finds no handler", false},
    {hv_fault::frame_eip_wrong, name(hv_fault::frame_eip_wrong), "the frame below the address holds a wrong faulting EIP", true,
     "the handler reads only EAX and the word at [ESP], but the judge holds every frame word to the fault the processor took", true},
    {hv_fault::registers_clobbered, name(hv_fault::registers_clobbered), "EBX, ECX, EDX, ESI, EDI and EBP are overwritten on delivery", false,
     "the handler inspects no register but EAX", false},
    {hv_fault::exit_status_lost, name(hv_fault::exit_status_lost), "HV_OP_EXIT reports status 0 whatever the guest passed", false,
     "a passing run passes 0 anyway; only a failing guest would show it", false},
}};
} // namespace

// The span views static storage, so it stays valid for the whole program.
std::span<const hv_fault_info> hv_faults() { return table; }

// The search compares kinds and does not index, so a lookup does not depend on row order. The
// reference points into the static table.
const hv_fault_info& info_of(hv_fault kind) {
  for (auto& i : table)
    if (i.kind == kind) return i;
  // Reached only by a value that has no row, such as an enumerator added without one.
  throw std::logic_error("hv_fault without a table entry");
}

// The match is exact: "page-writable" finds page_writable, while "page_writable" finds nothing.
std::optional<hv_fault> hv_fault_named(std::string_view name) {
  for (auto& i : table)
    if (i.name == name) return i.kind;
  return std::nullopt;
}

} // namespace tovrask
