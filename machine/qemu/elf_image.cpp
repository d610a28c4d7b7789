// Reads an ELF32 i386 executable with glibc's <elf.h> definitions.
#include "elf_image.h"

#include <elf.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "error.h"
#include "input_file.h"

namespace tovrask::qemu {
namespace {

// Loads a whole ELF32 i386 image into memory, checks its header, and keeps copies of the entry
// point, the executable bytes and the named symbols. The constructor does all the parsing through
// a reader that lives only as long as the constructor runs; the lookups work on the stored vectors
// alone. Code comes from executable sections, or from executable load segments when no section
// supplied any. Symbols are sorted by value as the last step, and describe relies on that order to
// stop its scan early.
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
    // Comparing the bytes that remain, rather than offset + sizeof(T), keeps a huge offset from
    // wrapping round. In a 100-byte file, offset 60 leaves 40 bytes, too few for a 52-byte
    // Elf32_Ehdr.
    if (offset > bytes_.size() || bytes_.size() - offset < sizeof(T))
      throw image_error(name_ + ": truncated ELF file");
    T value;
    // Copied rather than cast, since a file offset need not be aligned for T.
    std::memcpy(&value, bytes_.data() + offset, sizeof value);
    return value;
  }
  std::vector<uint8_t> slice(uint64_t offset, uint64_t size) const {
    if (offset > bytes_.size() || bytes_.size() - offset < size)
      throw image_error(name_ + ": section beyond the end of the file");
    return {bytes_.begin() + static_cast<long>(offset), bytes_.begin() + static_cast<long>(offset + size)};
  }
  // The NUL-terminated string at `offset` in a string table that lies in
  // the file, cut at the table's end.
  std::string string_in(const Elf32_Shdr& table, uint32_t offset) const {
    if (offset >= table.sh_size) return {};
    // The caller must have checked that the table lies in the file; these iterators are not
    // checked here. The 64-bit sum keeps sh_offset + offset from wrapping at 2^32.
    auto begin = bytes_.begin() + static_cast<long>(uint64_t{table.sh_offset} + offset);
    auto end = bytes_.begin() + static_cast<long>(uint64_t{table.sh_offset} + table.sh_size);
    return {begin, std::find(begin, end, 0)};
  }
  uint64_t size() const { return bytes_.size(); }

private:
  std::vector<uint8_t> bytes_;
  std::string name_;
};

}  // namespace

elf_image::elf_image(const std::filesystem::path& path) {
  std::vector<uint8_t> bytes;
  try {
    bytes = files::read_regular_file(path.string(), files::max_image_bytes);
  } catch (const files::input_file_error& e) {
    throw image_error(path.string() + ": " + e.what());
  }
  reader file(std::move(bytes), path.string());

  auto eh = file.at<Elf32_Ehdr>(0);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS32 ||
      eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_machine != EM_386 || eh.e_type != ET_EXEC)
    throw image_error(path.string() + ": not an ELF32 i386 executable");
  entry_ = eh.e_entry;

  // Sections serve only to find sites and name addresses, as in the machine:
  // a table that does not fit the file is no table, a section or a name
  // outside it is skipped, and without code sections the executable
  // segments are swept.
  std::vector<Elf32_Shdr> sections;
  // The entry size must match exactly because the table is indexed in steps of sizeof(Elf32_Shdr),
  // 40 bytes: ten entries at 0x1000 need a file of at least 4496 bytes.
  if (eh.e_shoff && eh.e_shentsize == sizeof(Elf32_Shdr) &&
      uint64_t{eh.e_shoff} + uint64_t{eh.e_shnum} * sizeof(Elf32_Shdr) <= file.size())
    for (unsigned i = 0; i < eh.e_shnum; ++i) sections.push_back(file.at<Elf32_Shdr>(eh.e_shoff + uint64_t{i} * sizeof(Elf32_Shdr)));
  auto inside = [&](const Elf32_Shdr& s) { return uint64_t{s.sh_offset} + s.sh_size <= file.size(); };
  auto section_name = [&](const Elf32_Shdr& s) {
    if (eh.e_shstrndx >= sections.size() || !inside(sections[eh.e_shstrndx])) return std::string();
    return file.string_in(sections[eh.e_shstrndx], s.sh_name);
  };
  auto is_code = [&](unsigned index) {
    return index < sections.size() && (sections[index].sh_flags & SHF_EXECINSTR) &&
           (sections[index].sh_flags & SHF_ALLOC);
  };

  for (unsigned i = 0; i < sections.size(); ++i) {
    const auto& s = sections[i];
    // The inside test must come before slice, which would throw and fail the whole load for one
    // bad section.
    if (is_code(i) && s.sh_type == SHT_PROGBITS && inside(s))
      code_.push_back({section_name(s), s.sh_addr, file.slice(s.sh_offset, s.sh_size)});
    if (s.sh_type != SHT_SYMTAB || s.sh_entsize != sizeof(Elf32_Sym) || !inside(s) || s.sh_link >= sections.size()) continue;
    const auto& strings = sections[s.sh_link];
    if (!inside(strings)) continue;
    // A partial entry at the end is ignored: with 16-byte entries, a size of 40 yields those at 0
    // and 16.
    for (uint32_t off = 0; off + sizeof(Elf32_Sym) <= s.sh_size; off += sizeof(Elf32_Sym)) {
      auto sym = file.at<Elf32_Sym>(uint64_t{s.sh_offset} + off);
      unsigned char type = ELF32_ST_TYPE(sym.st_info);
      if (sym.st_name == 0 || sym.st_name >= strings.sh_size || type == STT_SECTION || type == STT_FILE ||
          sym.st_shndx == SHN_UNDEF)
        continue;
      std::string name = file.string_in(strings, sym.st_name);
      if (name.empty() || name.rfind(".L", 0) == 0) continue;  // local labels name nothing, as in the machine
      // Symbols with a reserved index, such as SHN_ABS, are kept with in_code false, so address_of
      // finds them but describe passes over them.
      symbols_.push_back({std::move(name), sym.st_value, sym.st_size, type, sym.st_shndx < SHN_LORESERVE && is_code(sym.st_shndx)});
    }
  }
  if (code_.empty() && eh.e_phentsize == sizeof(Elf32_Phdr))
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
      // Unlike a bad section, a program header or segment outside the file throws here.
      auto ph = file.at<Elf32_Phdr>(eh.e_phoff + uint64_t{i} * sizeof(Elf32_Phdr));
      if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) && ph.p_filesz)
        code_.push_back({"segment " + std::to_string(i), ph.p_vaddr, file.slice(ph.p_offset, ph.p_filesz)});
    }
  std::stable_sort(symbols_.begin(), symbols_.end(),
                   [](const symbol& a, const symbol& b) { return a.value < b.value; });
}

std::optional<uint32_t> elf_image::address_of(const std::string& name) const {
  // When a name occurs more than once, the sort order makes the lowest value win.
  for (const auto& s : symbols_)
    if (s.name == name) return s.value;
  return std::nullopt;
}

bool elf_image::function_at(uint32_t address) const {
  for (const auto& s : symbols_)
    if (s.value == address && s.type == STT_FUNC) return true;
  return false;
}

// With main at 0x100020 as the nearest code symbol, 0x10003c gives "main+0x1c". Symbol sizes are
// not consulted, so an address past a function's end still takes its name.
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
