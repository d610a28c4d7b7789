// The tiny guests built beside the hypervisor tests (HV_GUEST_DIR): one's file by its name.
#pragma once

#include <string>

namespace tovrask {

inline std::string tiny(const std::string& name) { return HV_GUEST_DIR "/" + name + ".elf"; }

} // namespace tovrask
