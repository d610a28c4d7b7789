// The guest's map built from typed entries, and the window onto physical memory used while booting.
#include "paging.h"

#include "cpu.h"
#include "lib/string_ops.h"

extern "C" {
alignas(4096) constinit hv::page_entry hv_page_directory[1024] = {};
alignas(4096) constinit hv::page_table hv_table = {};
alignas(4096) constinit hv::page_table hv_boot_identity_table = {};
}

namespace hv {

namespace {
// One table covers 4 MiB, so the 512 MiB maximum takes 128 of them.
alignas(4096) constinit page_table guest_tables[max_guest_tables] = {};
alignas(4096) constinit page_table fault_page_table = {};
alignas(4096) constinit page_table window_table = {};
alignas(4096) constinit uint8_t fault_page_frame[page_size] = {}; // the test's store must not land

// The fault page 0x37373000 falls in directory entry 220 and, by the next function, table entry
// 883.
constexpr uint32_t directory_index(uint32_t virtual_address) { return virtual_address >> 22; }
constexpr uint32_t table_index(uint32_t virtual_address) { return (virtual_address >> 12) & 0x3FF; }

// Directory entries are writable and user: the table entries decide.
void install_table(uint32_t virtual_address, const page_table& table, uint32_t flags) {
  hv_page_directory[directory_index(virtual_address)] = page_entry::to(physical_of(&table), flags);
}

// Writing CR3, even with the same value, drops cached non-global translations; without it, changed
// entries might not take effect.
void reload_map() { cpu::write_cr3(physical_of(hv_page_directory)); }
} // namespace

void map_guest(const guest_map& map) {
  const uint32_t guest_rw = page_entry::writable | page_entry::user;
  for (uint32_t page = 0; page < map.memory_bytes / page_size; ++page)
    guest_tables[page / 1024].entries[page % 1024] = page_entry::to(map.ram_physical + page * page_size, guest_rw);
  // A partly used last table still gets installed: 34 MiB needs 9, and the loop below then starts
  // clearing at entry 9.
  for (uint32_t t = 0; t * 1024 * page_size < map.memory_bytes; ++t)
    install_table(t << 22, guest_tables[t], guest_rw);
  for (uint32_t t = (map.memory_bytes + 1024 * page_size - 1) / (1024 * page_size); t < directory_index(fault_page); ++t)
    hv_page_directory[t] = {};
  fault_page_table.entries[table_index(fault_page)] =
      page_entry::to(physical_of(fault_page_frame), page_entry::user | (map.fault_page_writable ? page_entry::writable : 0));
  install_table(fault_page, fault_page_table, page_entry::writable | page_entry::user);
  // Without the user flag here, CPL 3 cannot reach the window whatever its table entries say.
  install_table(HV_WINDOW_BASE, window_table, page_entry::writable);
  reload_map();
}

// A repeat call rewrites the same table, so an earlier pointer no longer shows its old bytes.
// Physical 0x123456 maps from frame 0x123000 and returns 0xFF800456.
const uint8_t* window(uint32_t physical, uint32_t size) {
  uint32_t first = physical & page_entry::frame_mask;
  uint64_t end = uint64_t(physical) + size;
  // The offset into the first page counts too: exactly 4 MiB starting at offset 0x10 is refused.
  if (end - first > HV_WINDOW_SIZE) return nullptr;
  install_table(HV_WINDOW_BASE, window_table, page_entry::writable);
  uint32_t pages = static_cast<uint32_t>((end - first + page_size - 1) / page_size);
  // Entries past the range are emptied so that no page of a previous, larger view stays mapped.
  for (uint32_t i = 0; i < 1024; ++i)
    window_table.entries[i] = i < pages ? page_entry::to(first + i * page_size, 0) : page_entry{};
  reload_map();
  return reinterpret_cast<const uint8_t*>(HV_WINDOW_BASE + (physical - first));
}

uint32_t fault_page_physical() { return physical_of(fault_page_frame); }

} // namespace hv
