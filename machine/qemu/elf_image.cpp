// Reads an ELF32 i386 executable with glibc's <elf.h> definitions.
#include "elf_image.h"

#include <elf.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "error.h"

namespace tovrask::qemu {
namespace {

std::string hex32(uint32_t v) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%x", v);
  return buffer;
}

class reader {
public:
  reader(std::vector<uint8_t> bytes, std::string name) : bytes_(std::move(bytes)), name_(std::move(name)) {}

  template <typename T>
  T at(uint64_t offset) const {
    if (offset > bytes_.size() || bytes_.size() - offset < sizeof(T))
      throw image_error(name_ + ": truncated ELF file");
    T value;
    std::memcpy(&value, bytes_.data() + offset, sizeof value);
    return value;
  }
  std::vector<uint8_t> slice(uint64_t offset, uint64_t size) const {
    if (offset > bytes_.size() || bytes_.size() - offset < size)
      throw image_error(name_ + ": section beyond the end of the file");
    return {bytes_.begin() + static_cast<long>(offset), bytes_.begin() + static_cast<long>(offset + size)};
  }
  std::string string_at(uint64_t offset) const {
    if (offset >= bytes_.size()) throw image_error(name_ + ": string beyond the end of the file");
    auto begin = bytes_.begin() + static_cast<long>(offset);
    return {begin, std::find(begin, bytes_.end(), 0)};
  }

private:
  std::vector<uint8_t> bytes_;
  std::string name_;
};

}  // namespace

elf_image::elf_image(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw image_error("cannot open " + path.string());
  reader file({std::istreambuf_iterator<char>(in), {}}, path.string());

  auto eh = file.at<Elf32_Ehdr>(0);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS32 ||
      eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_machine != EM_386 || eh.e_type != ET_EXEC)
    throw image_error(path.string() + ": not an ELF32 i386 executable");
  entry_ = eh.e_entry;

  std::vector<Elf32_Shdr> sections;
  for (unsigned i = 0; i < eh.e_shnum; ++i)
    sections.push_back(file.at<Elf32_Shdr>(eh.e_shoff + uint64_t{i} * eh.e_shentsize));
  auto section_name = [&](const Elf32_Shdr& s) {
    if (eh.e_shstrndx >= sections.size()) return std::string();
    return file.string_at(uint64_t{sections[eh.e_shstrndx].sh_offset} + s.sh_name);
  };
  auto is_code = [&](unsigned index) {
    return index < sections.size() && (sections[index].sh_flags & SHF_EXECINSTR) &&
           (sections[index].sh_flags & SHF_ALLOC);
  };

  for (unsigned i = 0; i < sections.size(); ++i) {
    const auto& s = sections[i];
    if (is_code(i) && s.sh_type == SHT_PROGBITS)
      code_.push_back({section_name(s), s.sh_addr, file.slice(s.sh_offset, s.sh_size)});
    if (s.sh_type != SHT_SYMTAB || s.sh_link >= sections.size()) continue;
    const auto& strings = sections[s.sh_link];
    for (uint32_t off = 0; off + sizeof(Elf32_Sym) <= s.sh_size; off += sizeof(Elf32_Sym)) {
      auto sym = file.at<Elf32_Sym>(uint64_t{s.sh_offset} + off);
      unsigned char type = ELF32_ST_TYPE(sym.st_info);
      if (sym.st_name == 0 || type == STT_SECTION || type == STT_FILE || sym.st_shndx == SHN_UNDEF)
        continue;
      symbols_.push_back({file.string_at(uint64_t{strings.sh_offset} + sym.st_name), sym.st_value, sym.st_size,
                          type, sym.st_shndx < SHN_LORESERVE && is_code(sym.st_shndx)});
    }
  }
  std::stable_sort(symbols_.begin(), symbols_.end(),
                   [](const symbol& a, const symbol& b) { return a.value < b.value; });
}

std::optional<uint32_t> elf_image::address_of(const std::string& name) const {
  for (const auto& s : symbols_)
    if (s.name == name) return s.value;
  return std::nullopt;
}

bool elf_image::function_at(uint32_t address) const {
  for (const auto& s : symbols_)
    if (s.value == address && s.type == STT_FUNC) return true;
  return false;
}

std::string elf_image::describe(uint32_t address) const {
  const symbol* best = nullptr;
  for (const auto& s : symbols_) {
    if (s.value > address) break;
    if (!s.in_code || s.type == STT_OBJECT) continue;
    // Among several at one address, a function beats a plain label.
    if (!best || s.value > best->value || (s.type == STT_FUNC && best->type != STT_FUNC)) best = &s;
  }
  if (!best) return hex32(address);
  if (best->value == address) return best->name;
  return best->name + "+" + hex32(address - best->value);
}

}  // namespace tovrask::qemu
