// The multiboot information and module records, as the loader passes them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define MULTIBOOT_LOADER_MAGIC 0x2BADB002u

#define MULTIBOOT_MEMORY 0x1u
#define MULTIBOOT_CMDLINE 0x4u
#define MULTIBOOT_MODS 0x8u

// Multiboot specification 0.6.96, 3.3: the fields this kernel reads, and the
// rest of the record up to them so that the offsets come out right.
struct multiboot_info {
  uint32_t flags;
  uint32_t mem_lower; // KiB from address 0
  uint32_t mem_upper; // KiB from 1 MiB
  uint32_t boot_device;
  uint32_t cmdline;   // address of the NUL-terminated command line
  uint32_t mods_count;
  uint32_t mods_addr; // address of the first multiboot_module
};

struct multiboot_module {
  uint32_t mod_start; // first byte of the module
  uint32_t mod_end;   // first byte after it
  uint32_t string;    // address of its NUL-terminated string, or 0
  uint32_t reserved;
};

static_assert(offsetof(multiboot_info, flags) == 0);
static_assert(offsetof(multiboot_info, mem_lower) == 4);
static_assert(offsetof(multiboot_info, mem_upper) == 8);
static_assert(offsetof(multiboot_info, cmdline) == 16);
static_assert(offsetof(multiboot_info, mods_count) == 20);
static_assert(offsetof(multiboot_info, mods_addr) == 24);
static_assert(sizeof(multiboot_module) == 16);
static_assert(offsetof(multiboot_module, string) == 8);
