// What the loader handed over, copied out of its record, and the options on the command line.
#pragma once

#include <stdint.h>

#include "guest/hv_command_line.h"
#include "hv_fault.h"
#include "layout.h"

namespace hv {

// The Multiboot 1 information record, as far as the fields read here.
struct multiboot_record {
  uint32_t flags;
  uint32_t mem_lower, mem_upper; // KiB below 1 MiB and above it
  uint32_t boot_device;
  uint32_t cmdline;
  uint32_t mods_count, mods_addr;
};
static_assert(sizeof(multiboot_record) == 28);

struct multiboot_module {
  uint32_t start, end, string, reserved;
};
static_assert(sizeof(multiboot_module) == 16);

constexpr uint32_t multiboot_loader_magic = 0x2BADB002;
constexpr uint32_t command_line_max = tovrask::hv_command_line_max;

struct boot_info {
  uint32_t memory_top;            // the end of RAM from the record's sizes
  char* command_line;             // NUL-terminated, at most command_line_max bytes before it
  bool has_module;
  uint32_t module_start, module_end;
};

struct options {
  uint32_t memory_mib = default_memory_mib;
  bool frames_given = false, max_vaddr_given = false;
  uint32_t frames = 0, max_vaddr = 0;
  hv_fault fault = hv_fault::none;
};

// Ends the run (bad_input) when the loader was not multiboot or the command line is wrong.
boot_info read_boot_info(uint32_t magic, uint32_t record_physical);
options parse_options(char* command_line);

} // namespace hv

extern "C" {
extern uint32_t boot_magic;  // EAX and EBX at the loader's hand-over, stored by the boot stub
extern uint32_t boot_record;
}
