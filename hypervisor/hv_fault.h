// The ways the hypervisor can be made wrong on purpose (fault=KIND): the in-process model's kinds, by the same names.
#pragma once

// The one list of kinds, shared with the in-process model; only its enum is
// used here (the header's functions belong to the host library).
#include "guest/hv_fault.h"

namespace hv {

using tovrask::hv_fault;

// false when the name is no kind
bool hv_fault_named(const char* name, hv_fault* kind);
const char* name_of(hv_fault kind);

// The one kind this run has; every wrong behaviour asks for its own by name.
void set_active_fault(hv_fault kind);
bool wrong(hv_fault kind);

} // namespace hv
