// The multiboot 1 header a loader looks for in a kernel's file: its flags and the a.out kludge's load addresses.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>

namespace tovrask::multiboot {

inline constexpr uint32_t header_magic = 0x1BADB002;
inline constexpr uint32_t header_search = 8192; // the header lies in the file's first 8 KiB, on a 4-byte boundary
inline constexpr uint32_t header_page_align = 0x1, header_memory_info = 0x2, header_video_mode = 0x4;
inline constexpr uint32_t header_address_fields = 0x10000; // the a.out kludge

struct header_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Fields 12 to 28 of the header (Multiboot specification 3.1.3), present
// with flag 16: where the file goes, instead of its ELF program headers.
struct address_fields {
  uint32_t header_addr, load_addr, load_end_addr, bss_end_addr, entry_addr;
};

struct header {
  uint32_t offset; // in the file
  uint32_t flags;
  std::optional<address_fields> addresses;
};

// The first header in the file; nullopt without one. Throws header_error
// for a bad checksum, or address fields cut off by the end of the file.
std::optional<header> find_header(std::span<const uint8_t> file);

// What the a.out kludge loads: file bytes [file_offset, file_offset +
// file_size) at `address`, zeros after them up to `mem_size`, entered at
// `entry`. Throws header_error for fields that contradict each other or
// the file.
struct kludge_load {
  uint32_t address, file_offset, file_size, mem_size, entry;
};
kludge_load kludge_layout(const header& h, size_t file_size);

} // namespace tovrask::multiboot
