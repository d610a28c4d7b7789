// The image tests' view of the kernel image: the machine's reader, and section and symbol records over its bytes.
#include "elf_file.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

// Shows the bytes held by the machine's ELF reader as raw ELF32 records. The section list is read
// from the file header on each call; section names, lookup by name and the symbol list build on
// it, going back to the file by offset. Loaded memory is reached by address instead, through the
// reader's segments.
elf_file::elf_file(const std::string& path) : image_(tovrask::elf_image::read_file(path)) {}

template <typename T>
T elf_file::at(size_t offset) const {
  const auto bytes = image_.file_bytes(static_cast<uint32_t>(offset), sizeof(T));
  T value;
  // Copied out rather than cast in place, since a record's file offset need not be aligned for T.
  std::memcpy(&value, bytes.data(), sizeof(T));
  return value;
}

std::string elf_file::text(uint32_t offset) const {
  const auto rest = image_.file_bytes(offset, static_cast<uint32_t>(image_.file_size() - offset));
  const auto end = std::find(rest.begin(), rest.end(), uint8_t(0));
  if (end == rest.end()) throw std::runtime_error("a name runs past the end of the file");
  return std::string(rest.begin(), end);
}

const Elf32_Ehdr& elf_file::header() const {
  return *reinterpret_cast<const Elf32_Ehdr*>(image_.file_bytes(0, sizeof(Elf32_Ehdr)).data());
}

std::vector<Elf32_Shdr> elf_file::sections() const {
  std::vector<Elf32_Shdr> list;
  for (int i = 0; i < header().e_shnum; ++i)
    list.push_back(at<Elf32_Shdr>(header().e_shoff + i * header().e_shentsize));
  return list;
}

std::string elf_file::section_name(const Elf32_Shdr& section) const {
  return text(sections().at(header().e_shstrndx).sh_offset + section.sh_name);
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
    // A partial record at the end is left out: a table of 40 bytes gives two 16-byte symbols.
    for (uint32_t off = 0; off + sizeof(Elf32_Sym) <= table.sh_size; off += sizeof(Elf32_Sym)) {
      const auto sym = at<Elf32_Sym>(table.sh_offset + off);
      list.push_back({text(strings.sh_offset + sym.st_name), sym.st_value, sym.st_size, sym.st_shndx,
                      static_cast<uint8_t>(ELF32_ST_TYPE(sym.st_info))});
    }
  }
  return list;
}

std::vector<uint8_t> elf_file::read(uint32_t address, uint32_t length) const {
  for (const tovrask::segment& g : image_.segments()) {
    // The whole range must lie in one segment. The sum is 64-bit, so an address near 4 GiB plus
    // the length cannot wrap to a small value and pass.
    if (address < g.address || uint64_t(address) + length > uint64_t(g.address) + g.mem_size) continue;
    std::vector<uint8_t> out(length, 0);
    const uint32_t from = address - g.address;
    // Bytes past file_size stay zero: with file_size 0x10, reading 8 from offset 0xC copies 4 and
    // leaves 4 zeros.
    if (from < g.file_size) {
      const uint32_t n = std::min(length, g.file_size - from);
      const auto bytes = image_.file_bytes(g.file_offset + from, n);
      std::copy(bytes.begin(), bytes.end(), out.begin());
    }
    return out;
  }
  throw std::runtime_error("address not loaded");
}
