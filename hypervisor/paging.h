// Page directory and table entries as typed records, and the maps of the guest, the hypervisor and the window.
#pragma once

#include <stdint.h>

#include "layout.h"

namespace hv {

// Intel SDM vol. 3, 4.3: a 32-bit paging entry (directory or table).
struct page_entry {
  uint32_t bits;
  static constexpr uint32_t present = 0x1, writable = 0x2, user = 0x4;
  static constexpr uint32_t frame_mask = 0xFFFFF000;
  static constexpr page_entry to(uint32_t physical, uint32_t flags) { return {(physical & frame_mask) | flags | present}; }
};
static_assert(sizeof(page_entry) == 4);

struct page_table {
  page_entry entries[1024];
};
static_assert(sizeof(page_table) == page_size);

struct guest_map {
  uint32_t memory_bytes;  // guest RAM is [0, memory_bytes)
  uint32_t ram_physical;  // where its first frame lies
  bool fault_page_writable;
};

// The physical address of the hypervisor's own data (it runs at a fixed offset from where it was loaded).
inline uint32_t physical_of(const void* p) { return reinterpret_cast<uint32_t>(p) - HV_VIRT_OFFSET; }

// The map the guest runs in: guest RAM user read/write, the fault page user
// read-only, the hypervisor and the window supervisor-only. Drops the boot
// stub's identity map.
void map_guest(const guest_map& map);
// [physical, physical + size) readable at the returned address until the next
// call; nullptr when it does not fit the window.
const uint8_t* window(uint32_t physical, uint32_t size);
// The physical address a guest virtual address maps to, for the start line.
uint32_t fault_page_physical();

} // namespace hv

extern "C" {
extern hv::page_entry hv_page_directory[1024];
extern hv::page_table hv_table;                // the hypervisor, from HV_VIRT_BASE
extern hv::page_table hv_boot_identity_table;  // the stub's first 4 MiB, until the guest's map replaces it
}
