// The guest's world before its first instruction: RAM, the read-only fault page, and the hypervisor's monitor
// (page tables, GDT, the CPL 0 stub that enters the guest through iret, the sentinel for host calls).
#pragma once

#include <cstdint>
#include <memory>

#include "core/memory.h"
#include "core/paging.h"

namespace tovrask {

struct entry_registers {
  uint32_t eax, ebx, ecx;
  uint32_t eip, esp, eflags;
};

// Adds the banks: RAM [0, memory_size), the fault page, the monitor.
void add_guest_banks(physical_memory& memory, uint32_t memory_size);

// Identity map: RAM user read-write, the fault page user read-only (or
// writable, to break the hypervisor on purpose), the monitor supervisor-only
// but for the user-readable sentinel page.
void map_guest_space(page_tables& tables, uint32_t memory_size, bool fault_page_writable);

// GDT, entry stub, sentinel code, and the iret frame and EAX the stub hands
// the guest. EBX, ECX and the rest are the CPU's own, set by the caller.
void write_monitor(physical_memory& memory, const entry_registers& entry);

} // namespace tovrask
