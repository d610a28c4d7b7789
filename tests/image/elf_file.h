// A read-only view of an ELF32 file for the image tests.
#pragma once

#include <elf.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class elf_file {
public:
  explicit elf_file(const std::string& path);

  const Elf32_Ehdr& header() const;
  std::vector<Elf32_Phdr> segments() const;
  std::vector<Elf32_Shdr> sections() const;
  std::string section_name(const Elf32_Shdr& section) const;
  std::optional<Elf32_Shdr> section(const std::string& name) const;

  struct symbol {
    std::string name;
    uint32_t value;
    uint32_t size;
    uint16_t section_index;
    uint8_t type; // STT_FUNC, STT_OBJECT...
  };
  std::vector<symbol> symbols() const;
  std::optional<symbol> find_symbol(const std::string& name) const;

  // The bytes loaded at [address, address + length), from the file.
  std::vector<uint8_t> read(uint32_t address, uint32_t length) const;
  const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
  template <typename T>
  T at(size_t offset) const;
  std::vector<uint8_t> bytes_;
};
