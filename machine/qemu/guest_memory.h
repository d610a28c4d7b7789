// Guest memory on QEMU as the code running now reads it: its paging from the control registers, walked with its rights.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "core/page_walk.h"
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
// word taken on trust. While the target stays stopped, its registers and
// the pages already walked are kept.
class guest_memory {
public:
  guest_memory(gdb::client& gdb, uint64_t ram_bytes) : gdb_(gdb), ram_bytes_(ram_bytes) {}

  std::optional<uint32_t> read32(uint32_t linear);
  // The NUL-terminated text at `linear`, at most max_length bytes, as
  // client::read_c_string gives it: none when its first byte cannot be
  // read; `cut` whether the bound or an unreadable page came before the NUL.
  std::optional<std::string> read_text(uint32_t linear, size_t max_length, bool* cut = nullptr);

private:
  // Where each register the walk needs stands in the stub's "g" reply, in bytes.
  struct register_offsets {
    size_t cs, cr0, cr3, cr4, efer;
  };
  const register_offsets& offsets();
  // The paging and the privilege of the code the target stopped in, and
  // the physical page behind each linear page walked so far (none where
  // the walk refused it).
  struct stopped_state {
    unsigned long generation;
    paging_mode mode;
    privilege who;
    std::map<uint32_t, std::optional<uint64_t>> pages;
  };
  stopped_state& state();
  std::optional<uint64_t> physical_page(uint32_t linear_page);
  // The bytes of [linear, linear + length) within one page; none where the walk refuses the page.
  std::optional<std::string> read_in_page(uint32_t linear, uint32_t length);

  gdb::client& gdb_;
  uint64_t ram_bytes_;
  std::optional<register_offsets> offsets_;
  std::optional<stopped_state> state_;
};

}  // namespace tovrask::qemu
