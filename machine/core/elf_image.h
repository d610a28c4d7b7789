// An i386 ELF executable as the machine loads it: checked segments, entry point, code ranges and symbols.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/memory.h"
#include "multiboot/multiboot_header.h"
#include "core/symbols.h"

namespace tovrask {

// Bad input: the image cannot be run. One line of text says why.
class image_error : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

struct segment {
  uint32_t address;   // virtual address: where the guest's loader puts it, and where the code runs
  uint32_t mem_size;
  uint32_t file_offset;
  uint32_t file_size; // the rest, up to mem_size, is zero-filled
  bool executable;
  uint32_t physical_address; // where a multiboot loader places it
  unsigned header_index;     // its program header, for messages
};

// A stretch of executable bytes in the file, for finding code sites.
struct code_range {
  uint32_t address;
  uint32_t file_offset;
  uint32_t size;
};

// A file that is no ELF but a multiboot kernel with the a.out kludge (header
// flag 16) is taken as the one segment the header names, without symbols;
// an ELF file with the kludge is loaded where the header says too.
class elf_image {
public:
  static elf_image read_file(const std::string& path); // throws image_error
  static elf_image parse(std::vector<uint8_t> file);   // throws image_error

  uint32_t entry() const { return entry_; }
  // The entry as a multiboot loader jumps to it with paging off: inside a
  // segment linked away from its load address, moved with it (as GRUB does).
  uint32_t physical_entry() const;
  const std::vector<segment>& segments() const { return segments_; }
  const std::vector<code_range>& code() const { return code_; }
  const symbol_table& symbols() const { return symbols_; }
  std::span<const uint8_t> file_bytes(uint32_t offset, uint32_t size) const;
  size_t file_size() const { return file_.size(); }

  // Every segment must lie inside guest memory [0, memory_size).
  void check_fits(uint32_t memory_size) const;
  enum class placement { virtual_address, physical_address };
  // Copies every segment and zero-fills the rest of it, each at its
  // virtual address (the guest's loader) or its physical one (multiboot).
  void load_into(physical_memory& memory, placement at = placement::virtual_address) const;

private:
  void read_sections();
  static std::optional<multiboot::header> find_kludge(const std::vector<uint8_t>& file);
  static multiboot::kludge_load kludge(const multiboot::header& h, size_t file_size);
  static elf_image flat(elf_image img, const multiboot::header& h);
  std::vector<uint8_t> file_;
  uint32_t entry_ = 0;
  std::vector<segment> segments_;
  std::vector<code_range> code_;
  symbol_table symbols_;
};

} // namespace tovrask
