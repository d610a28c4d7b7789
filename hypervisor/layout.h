// The hypervisor's address map, selectors, ports and end codes, shared by its assembly and C++.
//
//   virtual                    what                                   guest access  physical
//   0 .. memory size           guest RAM (2 to 512 MiB, default 32)  read/write/x  frames above the hypervisor and the module
//   0x37373000, one page       the fault page                         read only     a zeroed page of the hypervisor
//   0xFF800000 .. 0xFFBFFFFF   a window onto physical memory (boot)   none          whatever is being read
//   0xFFC00000 .. image end    the hypervisor: code, data, tables,    none          0x100000 .. (loaded there)
//                              stacks
//
// Selectors: null, kernel code 0x08, kernel data 0x10, user code 0x1B, user data 0x23, TSS 0x28.
#pragma once

#define HV_PHYS_BASE 0x00100000  /* where the loaders put the image */
#define HV_VIRT_BASE 0xFFC00000  /* where it runs once paging is on */
#define HV_VIRT_OFFSET (HV_VIRT_BASE - HV_PHYS_BASE)
#define HV_WINDOW_BASE 0xFF800000
#define HV_WINDOW_SIZE 0x00400000

#define HV_KERNEL_CS 0x08
#define HV_KERNEL_DS 0x10
#define HV_USER_CS (0x18 | 3)
#define HV_USER_DS (0x20 | 3)
#define HV_TSS_SEL 0x28

#define HV_CR0_PG 0x80000000
#define HV_CR0_WP 0x00010000

#define HV_STACK_SIZE 0x2000

#ifndef __ASSEMBLER__
#include <stdint.h>

namespace hv {

// Guest RAM starts at 0; its size comes from the command line, in MiB.
constexpr uint32_t default_memory_mib = 32;
constexpr uint32_t min_memory_mib = 2;
constexpr uint32_t max_memory_mib = 512; // stays below the fault page
constexpr uint32_t fault_page = 0x37373000;
constexpr uint32_t page_size = 4096;
constexpr uint32_t max_guest_tables = max_memory_mib / 4;
constexpr uint32_t guest_entry_magic = 0x15C3ADE0;
constexpr uint32_t guest_entry_eflags = 0x202; // IF set, IOPL 0

static_assert(max_memory_mib * 0x100000u <= fault_page, "guest RAM stays below the fault page");
static_assert(HV_WINDOW_BASE + HV_WINDOW_SIZE == HV_VIRT_BASE);
static_assert(fault_page < HV_WINDOW_BASE);

} // namespace hv
#endif
