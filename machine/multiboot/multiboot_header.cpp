// Finding the multiboot header and checking the a.out kludge's addresses against each other and the file.
#include "multiboot_header.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace tovrask::multiboot {

namespace {
std::string hex(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  return b;
}
} // namespace

// Steps through the file four bytes at a time, and a candidate counts only if its first three
// words lie wholly inside the search window. A file shorter than 12 bytes therefore gives nullopt.
std::optional<header> find_header(std::span<const uint8_t> file) {
  const size_t limit = std::min<size_t>(file.size(), header_search);
  for (size_t at = 0; at + 12 <= limit; at += 4) {
    uint32_t w[3];
    std::memcpy(w, file.data() + at, sizeof w);
    if (w[0] != header_magic) continue;
    // The sum is taken in 32 bits, so it must wrap to zero: flags 0x3 need the checksum
    // 0xE4524FFB. A magic word with a wrong sum ends the search with an error; later offsets are
    // not tried.
    if (w[0] + w[1] + w[2] != 0)
      throw header_error("multiboot header at file offset " + hex(at) + ": checksum " + hex(w[2]) + " does not add up");
    header h{static_cast<uint32_t>(at), w[1], std::nullopt};
    if (h.flags & header_address_fields) {
      // 32 is the 12 bytes already read plus the five address words. The bound is the file's end,
      // not the search window, so these fields may reach past the first 8 KiB.
      if (at + 32 > file.size()) throw header_error("the multiboot header's address fields run past the end of the file");
      address_fields a;
      std::memcpy(&a, file.data() + at + 12, sizeof a);
      h.addresses = a;
    }
    return h;
  }
  return std::nullopt;
}

// Needs a header whose addresses are set, because they are dereferenced unchecked.
kludge_load kludge_layout(const header& h, size_t file_size) {
  const address_fields& a = *h.addresses;
  // The distance from load_addr to header_addr is how many file bytes load ahead of the header.
  // The first test keeps that subtraction from wrapping.
  if (a.load_addr > a.header_addr || a.header_addr - a.load_addr > h.offset)
    throw header_error("the multiboot header's load_addr " + hex(a.load_addr) + " and header_addr " + hex(a.header_addr) +
                       " put the load before the file's start");
  kludge_load k{};
  k.address = a.load_addr;
  // With the header at file offset 0x1010, header_addr 0x100010 and load_addr 0x100000, loading
  // starts at file offset 0x1000.
  k.file_offset = h.offset - (a.header_addr - a.load_addr);
  // load_end_addr 0: the rest of the file; bss_end_addr 0: no bss.
  const uint64_t end = a.load_end_addr ? uint64_t{a.load_end_addr} : uint64_t{a.load_addr} + (file_size - k.file_offset);
  if (end < a.load_addr) throw header_error("the multiboot header's load_end_addr " + hex(a.load_end_addr) + " lies below load_addr");
  if (k.file_offset + (end - a.load_addr) > file_size)
    throw header_error("the multiboot header loads bytes up to file offset " + hex(k.file_offset + (end - a.load_addr)) +
                       ", past the file's end " + hex(file_size));
  if (a.bss_end_addr && a.bss_end_addr < end)
    throw header_error("the multiboot header's bss_end_addr " + hex(a.bss_end_addr) + " lies below the loaded bytes' end " + hex(end));
  const uint64_t top = a.bss_end_addr ? uint64_t{a.bss_end_addr} : end;
  // Past this test both sizes fit in 32 bits. An image ending exactly at 4 GiB is refused too.
  if (top > 0xFFFFFFFFu || top == a.load_addr) throw header_error("the multiboot header loads nothing, or past 4 GiB");
  k.file_size = static_cast<uint32_t>(end - a.load_addr);
  k.mem_size = static_cast<uint32_t>(top - a.load_addr);
  k.entry = a.entry_addr;
  // The entry must fall in bytes that come from the file, not in the zeros after them, so a header
  // that loads only bss is refused here.
  if (k.entry < k.address || k.entry - k.address >= k.file_size)
    throw header_error("the multiboot header's entry_addr " + hex(k.entry) + " lies outside the loaded bytes");
  return k;
}

} // namespace tovrask::multiboot
