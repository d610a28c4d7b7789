// What QEMU reported of a run beside the outcome in the machine's terms: its command, its end, the machine at the kernel's entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/capped_record.h"
#include "host/uart16550.h"

namespace tovrask {

struct boot_module {
  uint32_t start;
  uint32_t end;
  std::optional<std::string> string;
};

// The machine as the kernel found it at its entry point.
struct entry_state {
  bool reached = false;
  uint32_t eax = 0, ebx = 0, ecx = 0, esp = 0, cs = 0, ds = 0, ss = 0, eflags = 0;
  uint32_t mb_flags = 0;
  std::optional<uint32_t> mem_lower, mem_upper;  // multiboot flag bit 0
  std::optional<std::string> cmdline;            // flag bit 2
  std::vector<boot_module> modules;              // flag bit 3
};

// Guest mode: the bare-metal hypervisor's own account of the run, beside
// what the guest was seen to do, and whether the two agree.
// COM1 as QEMU writes it is kept as the PC keeps its own: the first bytes
// up to this cap, the rest counted.
inline constexpr size_t max_serial_bytes = uart16550::max_bytes;

// A hypervisor that floods COM1 sends hundreds of thousands of lines.
using hypervisor_lines = capped_record<std::string, 10'000>;

struct hypervisor_report {
  hypervisor_lines lines;               // its first lines on COM1, "tovrask-hv: " taken off, and how many more
  uint64_t serial_bytes_dropped = 0;    // COM1's bytes past the serial cap, never read
  std::optional<std::string> end_kind;  // KIND of its end line
  std::string end_text;                 // TEXT of its end line
  std::optional<uint32_t> exit_code;    // the debug-exit code, from QEMU's exit status
  std::string disagreement;             // empty when its end is the one the guest's acts give
};

struct qemu_record {
  std::vector<std::string> command;
  int pid = 0;
  std::string end_kind;   // spin, triple fault, exited, timeout
  std::string end_detail; // QEMU's shutdown reason and exit status, the time bound
  entry_state entry;      // what its loader handed over
  double wall_seconds = 0, kernel_seconds = 0; // from QEMU's start, from the kernel's entry
  unsigned long gdb_exchanges = 0;
  unsigned loader_entry_hits = 0; // entry breakpoint hits before the kernel's (GRUB's own code)
  std::optional<hypervisor_report> hypervisor; // guest mode
  // Served to the user's gdb first: non-empty when gdb had the guest run
  // before the watcher took the stub, so that part of the run went unseen.
  std::string unwatched;
  // Not in the JSON document: QEMU's stdout and stderr, the text buffer at
  // the kernel's entry, QEMU's own PNG of the screen at the end.
  std::string output;
  std::vector<uint8_t> screen_at_entry, screendump_png;
};

} // namespace tovrask
