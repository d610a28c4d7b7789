// Reads, through the gdbstub, the machine state a multiboot kernel meets at its entry.
#pragma once

#include "gdb_client.h"
#include "qemu_end.h"

namespace tovrask::qemu {

// Registers, then the multiboot information record at EBX: memory sizes,
// command line and modules, each only when its flag bit says it is there.
// The registers alone: a guest's entry, where EBX is no multiboot record.
entry_state entry_registers(const gdb::i386_registers& regs);

entry_state read_entry_state(gdb::client& gdb, const gdb::i386_registers& regs);

}  // namespace tovrask::qemu
