// The fault kinds by name, and the one switch the run was booted with.
#include "hv_fault.h"

#include "text.h"

namespace hv {

namespace {
constinit hv_fault active = hv_fault::none;
} // namespace

bool hv_fault_named(const char* name, hv_fault* kind) {
  for (unsigned k = 0; k < sizeof tovrask::hv_fault_names / sizeof tovrask::hv_fault_names[0]; ++k)
    if (text_equal(name, tovrask::hv_fault_names[k])) {
      *kind = static_cast<hv_fault>(k);
      return true;
    }
  return false;
}

const char* name_of(hv_fault kind) { return tovrask::hv_fault_names[static_cast<unsigned>(kind)]; }

void set_active_fault(hv_fault kind) { active = kind; }
bool wrong(hv_fault kind) { return kind != hv_fault::none && active == kind; }

} // namespace hv
