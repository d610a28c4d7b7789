// The kernel image for the image tests: read and checked by the machine's own ELF reader, with the section
// and symbol tables that reader does not keep shown as raw ELF32 records over the same bytes.
#pragma once

#include <elf.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/elf_image.h"

class elf_file {
public:
  explicit elf_file(const std::string& path); // throws tovrask::image_error as the machine would

  const tovrask::elf_image& image() const { return image_; }
  const Elf32_Ehdr& header() const;
  std::vector<Elf32_Shdr> sections() const;
  std::string section_name(const Elf32_Shdr& section) const;
  std::optional<Elf32_Shdr> section(const std::string& name) const;

  // Every entry of the symbol table, undefined ones and section symbols too.
  struct symbol {
    std::string name;
    uint32_t value;
    uint32_t size;
    uint16_t section_index;
    uint8_t type; // STT_FUNC, STT_OBJECT...
  };
  std::vector<symbol> symbols() const;
  // A symbol as the machine names it.
  std::optional<tovrask::symbol> find_symbol(const std::string& name) const { return image_.symbols().find(name); }

  // The bytes loaded at [address, address + length), as the machine loads them.
  std::vector<uint8_t> read(uint32_t address, uint32_t length) const;

private:
  template <typename T>
  T at(size_t offset) const;
  std::string text(uint32_t offset) const;
  tovrask::elf_image image_;
};
