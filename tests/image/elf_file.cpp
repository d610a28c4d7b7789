// Reads ELF32 headers, sections, symbols and loaded bytes from a file.
#include "elf_file.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

elf_file::elf_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  bytes_.assign(std::istreambuf_iterator<char>(in), {});
  if (bytes_.size() < sizeof(Elf32_Ehdr)) throw std::runtime_error("too short: " + path);
}

template <typename T>
T elf_file::at(size_t offset) const {
  if (offset + sizeof(T) > bytes_.size()) throw std::runtime_error("read past the end of the file");
  T value;
  std::memcpy(&value, bytes_.data() + offset, sizeof(T));
  return value;
}

const Elf32_Ehdr& elf_file::header() const { return *reinterpret_cast<const Elf32_Ehdr*>(bytes_.data()); }

std::vector<Elf32_Phdr> elf_file::segments() const {
  std::vector<Elf32_Phdr> list;
  for (int i = 0; i < header().e_phnum; ++i)
    list.push_back(at<Elf32_Phdr>(header().e_phoff + i * header().e_phentsize));
  return list;
}

std::vector<Elf32_Shdr> elf_file::sections() const {
  std::vector<Elf32_Shdr> list;
  for (int i = 0; i < header().e_shnum; ++i)
    list.push_back(at<Elf32_Shdr>(header().e_shoff + i * header().e_shentsize));
  return list;
}

std::string elf_file::section_name(const Elf32_Shdr& section) const {
  const Elf32_Shdr names = sections().at(header().e_shstrndx);
  return reinterpret_cast<const char*>(bytes_.data() + names.sh_offset + section.sh_name);
}

std::optional<Elf32_Shdr> elf_file::section(const std::string& name) const {
  for (const Elf32_Shdr& s : sections())
    if (section_name(s) == name) return s;
  return std::nullopt;
}

std::vector<elf_file::symbol> elf_file::symbols() const {
  std::vector<symbol> list;
  const auto all = sections();
  for (const Elf32_Shdr& table : all) {
    if (table.sh_type != SHT_SYMTAB) continue;
    const Elf32_Shdr strings = all.at(table.sh_link);
    for (uint32_t off = 0; off + sizeof(Elf32_Sym) <= table.sh_size; off += sizeof(Elf32_Sym)) {
      const auto sym = at<Elf32_Sym>(table.sh_offset + off);
      list.push_back({reinterpret_cast<const char*>(bytes_.data() + strings.sh_offset + sym.st_name),
                      sym.st_value, sym.st_size, sym.st_shndx,
                      static_cast<uint8_t>(ELF32_ST_TYPE(sym.st_info))});
    }
  }
  return list;
}

std::optional<elf_file::symbol> elf_file::find_symbol(const std::string& name) const {
  for (const symbol& s : symbols())
    if (s.name == name) return s;
  return std::nullopt;
}

std::vector<uint8_t> elf_file::read(uint32_t address, uint32_t length) const {
  for (const Elf32_Phdr& p : segments()) {
    if (p.p_type != PT_LOAD || address < p.p_vaddr || address + length > p.p_vaddr + p.p_memsz) continue;
    std::vector<uint8_t> out(length, 0);
    for (uint32_t i = 0; i < length; ++i) {
      const uint32_t offset_in_segment = address + i - p.p_vaddr;
      if (offset_in_segment < p.p_filesz) out[i] = bytes_.at(p.p_offset + offset_in_segment);
    }
    return out;
  }
  throw std::runtime_error("address not loaded");
}
