// Guest memory on QEMU as the code running now reads it: its paging from the control registers, walked with its rights.
#pragma once

#include <cstdint>
#include <optional>

#include "gdb_client.h"

namespace tovrask::qemu {

// QEMU's stub reads linear memory through the paging in force but with no
// privilege check, so a CPL-3 guest's stack word on a supervisor page would
// read as if the guest could see it. Here each read takes CS, CR0, CR3, CR4
// and EFER from the stub, walks the tables with the one page walk (user
// rights at CPL 3) and reads the words at the physical addresses it finds,
// in QEMU's physical-memory mode. A word the walk refuses, or that lies
// past the machine's RAM, is none: the code could not read it either. A
// read the stub cannot make as the processor would (no control registers,
// no physical mode) throws qemu_error: the run is then an error, never a
// word taken on trust.
class guest_memory {
public:
  guest_memory(gdb::client& gdb, uint64_t ram_bytes) : gdb_(gdb), ram_bytes_(ram_bytes) {}

  std::optional<uint32_t> read32(uint32_t linear);

private:
  struct register_numbers {
    unsigned cs, cr0, cr3, cr4, efer;
  };
  const register_numbers& numbers();

  gdb::client& gdb_;
  uint64_t ram_bytes_;
  std::optional<register_numbers> numbers_;
};

}  // namespace tovrask::qemu
