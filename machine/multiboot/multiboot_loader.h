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
inline constexpr uint32_t flag_cmdline = 0x4;
inline constexpr uint32_t flag_mods = 0x8;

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
  // None: the bits for what is given (memory always, the command line and
  // the modules when present). Set: exactly these bits, whatever is given.
  std::optional<uint32_t> flags;
  uint32_t mem_lower = 639;   // KiB from 0
  uint32_t mem_upper = 64512; // KiB from 1 MiB: 64 MiB in all
  std::optional<std::string> cmdline;
  std::optional<uint32_t> cmdline_address;
  std::vector<module> modules;
  std::optional<uint32_t> mods_addr;
  uint32_t info_address = 0x9000;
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

// Places everything a loader would, below 1 MiB for the record and its
// strings (as GRUB does) and page-aligned after the image for module bodies.
// Throws loader_error if two pieces overlap each other or the image.
layout build(const options& opts, uint32_t image_start, uint32_t image_end);

} // namespace tovrask::multiboot
