// Where things lie in the guest's physical and virtual space (identity-mapped), and the hypervisor's selectors.
#pragma once

#include <cstdint>

namespace tovrask::layout {

// Guest RAM starts at 0; its size is a machine setting.
constexpr uint32_t default_memory = 32u << 20;
constexpr uint32_t min_memory = 2u << 20;
constexpr uint32_t max_memory = 512u << 20; // stays below the fault page

// The one page the guest may read but not write.
constexpr uint32_t fault_page = 0x37373000;

// The hypervisor's own 1 MiB at the top of the space, supervisor-only except
// the sentinel page. The page-table pool starts with the directory.
constexpr uint32_t monitor_base = 0xFFC00000;
constexpr uint32_t monitor_size = 0x00100000;
constexpr uint32_t table_pool = monitor_base;
constexpr uint32_t table_pool_size = 0x000F0000;
constexpr uint32_t gdt = monitor_base + 0xF0000;
constexpr uint32_t entry_stub = monitor_base + 0xF1000;  // CPL 0 code that irets into the guest
constexpr uint32_t monitor_stack = monitor_base + 0xF2000;
constexpr uint32_t monitor_stack_top = monitor_stack + 0x1000;
constexpr uint32_t entry_eax_slot = monitor_stack;       // EAX for the guest, loaded by the stub
constexpr uint32_t sentinel = monitor_base + 0xF3000;    // user page: return address of host calls

// GDT: null, kernel code, kernel data, user code, user data.
constexpr uint16_t kernel_cs = 0x08;
constexpr uint16_t kernel_ds = 0x10;
constexpr uint16_t user_cs = 0x18 | 3;
constexpr uint16_t user_ds = 0x20 | 3;
constexpr uint16_t gdt_limit = 5 * 8 - 1;

constexpr uint32_t eflags_if = 0x200;
constexpr uint32_t eflags_reserved = 0x2;

} // namespace tovrask::layout
