// The fault kinds by name, and the one switch the run was booted with.
#include "hv_fault.h"

#include "text.h"

namespace hv {

namespace {
struct named_fault {
  hv_fault kind;
  const char* name;
};
constexpr named_fault kinds[] = {
    {hv_fault::none, "none"},
    {hv_fault::eax_clobbered, "eax-clobbered"},
    {hv_fault::error_code_at_top, "error-code-at-top"},
    {hv_fault::store_skipped, "store-skipped"},
    {hv_fault::page_writable, "page-writable"},
    {hv_fault::exit_returns, "exit-returns"},
    {hv_fault::set_handler_moves_esp, "set-handler-moves-esp"},
    {hv_fault::fault_ends_guest, "fault-ends-guest"},
    {hv_fault::set_handler_ignored, "set-handler-ignored"},
    {hv_fault::frame_eip_wrong, "frame-eip-wrong"},
    {hv_fault::registers_clobbered, "registers-clobbered"},
    {hv_fault::exit_status_lost, "exit-status-lost"},
};
static_assert(sizeof kinds / sizeof kinds[0] == static_cast<unsigned>(hv_fault::exit_status_lost) + 1, "a name per kind");

constinit hv_fault active = hv_fault::none;
} // namespace

bool hv_fault_named(const char* name, hv_fault* kind) {
  for (const auto& k : kinds)
    if (text_equal(name, k.name)) {
      *kind = k.kind;
      return true;
    }
  return false;
}

const char* name_of(hv_fault kind) {
  for (const auto& k : kinds)
    if (k.kind == kind) return k.name;
  return "unknown";
}

void set_active_fault(hv_fault kind) { active = kind; }
bool wrong(hv_fault kind) { return kind != hv_fault::none && active == kind; }

} // namespace hv
