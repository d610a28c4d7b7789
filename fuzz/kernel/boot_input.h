// A fuzzer's bytes as one boot of the kernel: guest mode's registers and memory, or host mode's multiboot record
// with its command line, modules, and where each of them and the record itself lie.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "run/machine.h"

namespace tovrask::fuzz {

struct boot {
  machine_config config;
  std::string describe() const; // for a finding's report
};

// The machine's RAM in host mode, whatever the record says: the kernel only
// ever touches memory below 16 MiB or at the start of a free range, and
// every piece lies below this.
inline constexpr uint32_t host_ram = 64u << 20;

boot boot_of(const uint8_t* data, size_t size);

} // namespace tovrask::fuzz
