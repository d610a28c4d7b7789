// What a multiboot loader hands the kernel: the information record, the
// command line and the modules, laid out in guest memory.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovrask::multiboot {

inline constexpr uint32_t loader_magic = 0x2BADB002; // EAX at the kernel's entry
inline constexpr uint32_t flag_memory = 0x1;
inline constexpr uint32_t flag_boot_device = 0x2;
inline constexpr uint32_t flag_cmdline = 0x4;
inline constexpr uint32_t flag_mods = 0x8;
inline constexpr uint32_t flag_mmap = 0x40;
inline constexpr uint32_t flag_loader_name = 0x200;
inline constexpr uint32_t mmap_available = 1, mmap_reserved = 2;

struct loader_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct module {
  std::vector<uint8_t> body;
  std::optional<std::string> string;     // none: the record's string field is 0
  std::optional<uint32_t> address;       // none: page-aligned after the image
  std::optional<uint32_t> string_address; // none: with the other loader data
};

struct options {
  // None: the bits for what is given (memory, the boot device and the module
  // table always, as QEMU's loader gives them; the command line when
  // present). Set: exactly these bits, whatever is given.
  std::optional<uint32_t> flags;
  uint32_t mem_lower = 639;   // KiB from 0
  uint32_t mem_upper = 64384; // KiB from 1 MiB: 64 MiB in all, less the firmware's top
  // Bytes at the top of RAM that the firmware keeps for its own tables:
  // reserved in the map, left out of mem_upper and of the loader's free
  // space. QEMU's firmware keeps 128 KiB at every size of RAM it was seen at.
  uint32_t reserved_top = 128 * 1024;
  // BIOS drive 0x80 with no partition, as QEMU's loader reports it for a
  // kernel that came from no disk. None: the field is 0.
  std::optional<uint32_t> boot_device = 0x8000FFFF;
  std::optional<std::string> cmdline;
  std::optional<uint32_t> cmdline_address;
  std::vector<module> modules;
  std::optional<uint32_t> mods_addr;
  // None: at 0x9500, after the memory map at 0x9000, or, where something
  // loaded lies there, the first free place after it (or below, or above
  // 1 MiB). Set: the record there and every other piece after it.
  std::optional<uint32_t> info_address;
  std::optional<std::string> boot_loader_name = "tovrask";
  bool memory_map = true; // the firmware's map of RAM (flag 6)
};

inline constexpr uint32_t default_map_address = 0x9000;
inline constexpr uint32_t default_info_address = 0x9500;

// A range of memory [start, end).
struct span {
  uint64_t start, end;
};

// Bytes to be written at an address of guest memory.
struct piece {
  std::string what; // "info", "cmdline", "module table", "module 0 string", ...
  uint32_t address;
  std::vector<uint8_t> bytes;
};

struct layout {
  uint32_t info_address; // EBX at the kernel's entry
  uint32_t flags;
  std::vector<piece> pieces;
};

// Places everything where QEMU's loader would: the memory map and the
// record below 1 MiB; the module table, the modules' strings, the command
// line and the loader's name, in that order, from the first page after the
// image; the module bodies page-aligned after those. Each piece goes where
// asked or, by default, in RAM that no loaded segment or module covers:
// [0, 640 KiB) and [1 MiB, ram_top). The memory map tells that RAM
// as a PC's firmware does: low memory up to mem_lower, the extended BIOS
// data area above it, the BIOS ROM at 0xF0000, and RAM from 1 MiB.
// Throws loader_error if two pieces overlap each other or the image, or a
// piece finds no room.
layout build(const options& opts, const std::vector<span>& loaded, uint32_t ram_top);
// The same for an image of one range, on a PC of the RAM mem_upper and
// reserved_top tell.
layout build(const options& opts, uint32_t image_start, uint32_t image_end);

} // namespace tovrask::multiboot
