// Collects the entry registers and the multiboot record a loader handed over.
#include "entry_state_reader.h"

#include <cstring>

#include "error.h"

namespace tovrask::qemu {
namespace {

// Copies the registers a kernel was entered with, then follows EBX to the multiboot information
// record and decodes the parts its flag word announces. The registers need no guest access, so
// they survive when a memory read is refused. Caps on text length and module count keep a garbage
// record from causing unbounded reads.
constexpr uint32_t flag_memory = 0x1, flag_cmdline = 0x4, flag_mods = 0x8;
constexpr size_t max_string = 4096;
constexpr uint32_t max_modules = 64;

uint32_t word(const std::string& bytes, size_t offset) {
  uint32_t v;
  std::memcpy(&v, bytes.data() + offset, 4);
  return v;
}

std::optional<std::string> string_at(gdb::client& gdb, uint32_t address) {
  if (address == 0) return std::nullopt;
  return gdb.read_c_string(address, max_string);
}

}  // namespace

entry_state entry_registers(const gdb::i386_registers& regs) {
  entry_state e;
  e.reached = true;
  e.eax = regs.eax;
  e.ebx = regs.ebx;
  e.ecx = regs.ecx;
  e.esp = regs.esp;
  e.cs = regs.cs;
  e.ds = regs.ds;
  e.ss = regs.ss;
  e.eflags = regs.eflags;
  return e;
}

entry_state read_entry_state(gdb::client& gdb, const gdb::i386_registers& regs) {
  entry_state e = entry_registers(regs);
  try {
    // The 32 bytes reach past the last field used, the module table's address at offset 24.
    std::string info = gdb.read_memory(regs.ebx, 32);
    e.mb_flags = word(info, 0);
    if (e.mb_flags & flag_memory) {
      e.mem_lower = word(info, 4);
      e.mem_upper = word(info, 8);
    }
    if (e.mb_flags & flag_cmdline) e.cmdline = string_at(gdb, word(info, 16));
    if (e.mb_flags & flag_mods) {
      uint32_t count = std::min(word(info, 20), max_modules);
      uint32_t table = word(info, 24);
      for (uint32_t i = 0; i < count; ++i) {
        // Table entries are 16 bytes, of which the first three words are used; entry 2 lies at
        // table + 32.
        std::string m = gdb.read_memory(table + 16 * i, 16);
        e.modules.push_back({word(m, 0), word(m, 4), string_at(gdb, word(m, 8))});
      }
    }
  } catch (const gdb_request_failed&) {
    // A record outside readable memory: the registers are still worth having.
  }
  return e;
}

}  // namespace tovrask::qemu
