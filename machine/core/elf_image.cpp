// ELF32 parsing with every check that keeps a bad file from running: class, machine, type, bounds, overlaps, entry.
#include "core/elf_image.h"

#include <elf.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/hex.h"
#include "input_file.h"

namespace tovrask {

namespace {

// A machine outside the list comes out as its number, so 8 gives "machine 8".
std::string machine_name(uint16_t m) {
  switch (m) {
  case EM_X86_64: return "x86-64";
  case EM_ARM: return "ARM";
  case EM_AARCH64: return "AArch64";
  case EM_RISCV: return "RISC-V";
  case EM_NONE: return "none";
  default: return "machine " + std::to_string(m);
  }
}

std::string type_name(uint16_t t) {
  switch (t) {
  case ET_NONE: return "ET_NONE";
  case ET_REL: return "ET_REL, a relocatable object";
  case ET_DYN: return "ET_DYN, a shared object or position-independent executable";
  case ET_CORE: return "ET_CORE, a core dump";
  default: return "type " + std::to_string(t);
  }
}

// Copies the bytes out because a header at an arbitrary file offset need not be aligned for T.
// Nothing is bounds-checked here: the caller must already know that offset + sizeof(T) lies within
// the file.
template <typename T> T at(const std::vector<uint8_t>& f, uint64_t offset) {
  T v;
  std::memcpy(&v, f.data() + offset, sizeof v);
  return v;
}

std::string range(uint64_t a, uint64_t b) { return "[" + hex(a) + ", " + hex(b) + ")"; }

} // namespace

// File errors are rethrown as image_error with their text kept, so a caller catches one type for
// an unreadable file and a bad image alike.
elf_image elf_image::read_file(const std::string& path) {
  try {
    return parse(files::read_regular_file(path, files::max_image_bytes));
  } catch (const files::input_file_error& e) {
    throw image_error(e.what());
  }
}

elf_image elf_image::parse(std::vector<uint8_t> file) {
  elf_image img;
  // The image keeps the whole file, because segments and code ranges hold only offsets into it.
  img.file_ = std::move(file);
  const auto& f = img.file_;
  if (f.size() < SELFMAG || std::memcmp(f.data(), ELFMAG, SELFMAG) != 0) {
    // A multiboot kernel that names its own load addresses needs no ELF.
    if (auto h = find_kludge(f)) return flat(std::move(img), *h);
    throw image_error("not an ELF file");
  }
  // The identification bytes are laid out alike in both ELF classes, so class and byte order are
  // settled before the rest is read as a 32-bit header.
  if (f.size() < EI_NIDENT) throw image_error("file truncated inside the ELF header");
  if (f[EI_CLASS] == ELFCLASS64) throw image_error("ELF64 image; only 32-bit (ELFCLASS32) images run here");
  if (f[EI_CLASS] != ELFCLASS32) throw image_error("unknown ELF class " + std::to_string(f[EI_CLASS]));
  if (f[EI_DATA] != ELFDATA2LSB) throw image_error("not a little-endian image");
  if (f.size() < sizeof(Elf32_Ehdr)) throw image_error("file truncated inside the ELF header");
  auto eh = at<Elf32_Ehdr>(f, 0);
  if (eh.e_machine != EM_386) throw image_error(machine_name(eh.e_machine) + " image; only i386 (EM_386) images run here");
  if (eh.e_type != ET_EXEC) throw image_error(type_name(eh.e_type) + " is not an executable (ET_EXEC)");
  if (eh.e_phnum == 0) throw image_error("no program headers, so no loadable segment");
  if (eh.e_phentsize != sizeof(Elf32_Phdr)) throw image_error("program header size " + std::to_string(eh.e_phentsize) + " is not 32");
  // Summed in 64 bits: an e_phoff of 0xffffffe0 plus one 32-byte header would wrap to 0 in 32 bits
  // and pass.
  if (uint64_t(eh.e_phoff) + uint64_t(eh.e_phnum) * sizeof(Elf32_Phdr) > f.size())
    throw image_error("file truncated inside the program header table");
  img.entry_ = eh.e_entry;

  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    auto ph = at<Elf32_Phdr>(f, eh.e_phoff + uint64_t(i) * sizeof(Elf32_Phdr));
    if (ph.p_type != PT_LOAD) continue;
    std::string name = "segment " + std::to_string(i);
    // load_into relies on this: it copies file_size bytes into a span of mem_size and clears the
    // unsigned difference.
    if (ph.p_filesz > ph.p_memsz)
      throw image_error(name + ": file size " + hex(ph.p_filesz) + " exceeds memory size " + hex(ph.p_memsz));
    if (uint64_t(ph.p_offset) + ph.p_filesz > f.size())
      throw image_error("file truncated inside " + name + ": it needs bytes up to " + hex(uint64_t(ph.p_offset) + ph.p_filesz) +
                        ", the file has " + hex(f.size()));
    // Dropped only after the checks above, so even an empty segment with an offset past the end of
    // the file is refused.
    if (ph.p_memsz == 0) continue;
    img.segments_.push_back(segment{ph.p_vaddr, ph.p_memsz, ph.p_offset, ph.p_filesz, (ph.p_flags & PF_X) != 0, ph.p_paddr, i});
  }
  if (img.segments_.empty()) throw image_error("no loadable segment");

  auto& s = img.segments_;
  // The ranges are half-open virtual ones: [0x1000, 0x2000) and [0x2000, 0x3000) touch without
  // overlapping.
  for (size_t i = 0; i < s.size(); ++i)
    for (size_t j = i + 1; j < s.size(); ++j)
      if (s[i].address < uint64_t(s[j].address) + s[j].mem_size && s[j].address < uint64_t(s[i].address) + s[i].mem_size)
        throw image_error("loadable segments overlap: " + range(s[i].address, uint64_t(s[i].address) + s[i].mem_size) + " and " +
                          range(s[j].address, uint64_t(s[j].address) + s[j].mem_size));
  // Subtracting after the >= test cannot wrap, whereas address + mem_size would in 32 bits for a
  // segment that ends at 4 GiB.
  bool entry_ok = std::any_of(s.begin(), s.end(), [&](const segment& g) {
    return g.executable && img.entry_ >= g.address && img.entry_ - g.address < g.mem_size;
  });
  if (!entry_ok) throw image_error("entry point " + hex(img.entry_) + " lies outside every executable segment");

  // Runs while segments_ still comes from the program headers, since the fallback code ranges and
  // the symbol bounds are taken from it.
  img.read_sections();
  // A loader follows the multiboot header's own addresses over the program headers.
  if (auto h = find_kludge(f)) {
    auto k = kludge(*h, f.size());
    img.segments_ = {segment{k.address, k.mem_size, k.file_offset, k.file_size, true, k.address, 0}};
    img.entry_ = k.entry;
  }
  return img;
}

// A header without load addresses and a malformed one both count as no kludge: parse then refuses
// a file that is not ELF and keeps an ELF file's own segments.
std::optional<multiboot::header> elf_image::find_kludge(const std::vector<uint8_t>& file) {
  try {
    auto h = multiboot::find_header(file);
    if (h && h->addresses) return h;
  } catch (const multiboot::header_error&) {
    // A bad header is the loader's to refuse, in host mode.
  }
  return std::nullopt;
}

// Unlike in find_kludge, a header error is fatal here, because the header's addresses have already
// been chosen for loading.
multiboot::kludge_load elf_image::kludge(const multiboot::header& h, size_t file_size) {
  try {
    return multiboot::kludge_layout(h, file_size);
  } catch (const multiboot::header_error& e) {
    throw image_error(e.what());
  }
}

// The file as the a.out kludge loads it: one segment, no symbols, its
// loaded bytes all taken for code.
elf_image elf_image::flat(elf_image img, const multiboot::header& h) {
  auto k = kludge(h, img.file_.size());
  img.segments_ = {segment{k.address, k.mem_size, k.file_offset, k.file_size, true, k.address, 0}};
  img.entry_ = k.entry;
  img.code_ = {code_range{k.address, k.file_offset, k.file_size}};
  img.symbols_.seal();
  return img;
}

// Sections only serve introspection: a malformed or missing table leaves the
// image without symbols, and code sites then come from the executable segments.
void elf_image::read_sections() {
  const auto& f = file_;
  auto eh = at<Elf32_Ehdr>(f, 0);
  std::vector<Elf32_Shdr> sh;
  // The table is taken whole or not at all; if it is dropped, both loops over sh below do nothing.
  if (eh.e_shoff && eh.e_shentsize == sizeof(Elf32_Shdr) &&
      uint64_t(eh.e_shoff) + uint64_t(eh.e_shnum) * sizeof(Elf32_Shdr) <= f.size())
    for (unsigned i = 0; i < eh.e_shnum; ++i) sh.push_back(at<Elf32_Shdr>(f, eh.e_shoff + uint64_t(i) * sizeof(Elf32_Shdr)));
  auto inside = [&](const Elf32_Shdr& s) { return uint64_t(s.sh_offset) + s.sh_size <= f.size(); };

  for (auto& s : sh)
    if (s.sh_type == SHT_PROGBITS && (s.sh_flags & SHF_EXECINSTR) && (s.sh_flags & SHF_ALLOC) && inside(s))
      code_.push_back(code_range{s.sh_addr, s.sh_offset, s.sh_size});
  // Uses file_size rather than mem_size, as the zero-filled rest of a segment has no bytes in the
  // file.
  if (code_.empty())
    for (auto& g : segments_)
      if (g.executable) code_.push_back(code_range{g.address, g.file_offset, g.file_size});

  for (auto& s : sh) {
    if (s.sh_type != SHT_SYMTAB || s.sh_entsize != sizeof(Elf32_Sym) || !inside(s) || s.sh_link >= sh.size()) continue;
    const auto& strtab = sh[s.sh_link];
    if (!inside(strtab)) continue;
    // A partial entry at the end is ignored: 40 bytes yield the symbols at 0 and 16, since 32 + 16
    // exceeds 40.
    for (uint64_t off = 0; off + sizeof(Elf32_Sym) <= s.sh_size; off += sizeof(Elf32_Sym)) {
      auto sym = at<Elf32_Sym>(f, s.sh_offset + off);
      int type = ELF32_ST_TYPE(sym.st_info);
      if (sym.st_name == 0 || sym.st_name >= strtab.sh_size || sym.st_shndx == SHN_UNDEF) continue;
      if (type == STT_SECTION || type == STT_FILE) continue;
      const char* name = reinterpret_cast<const char*>(f.data() + strtab.sh_offset + sym.st_name);
      // At least 1 after the st_name test above; it stops strnlen at the table's end when the last
      // name has no terminator.
      size_t max = strtab.sh_size - sym.st_name;
      std::string n(name, strnlen(name, max));
      // The bound must come before the index: reserved values such as SHN_ABS (0xfff1) normally
      // lie far beyond the table.
      bool in_code = sym.st_shndx < sh.size() && (sh[sym.st_shndx].sh_flags & SHF_EXECINSTR);
      // Assembly labels often carry no type, so those count as code only when their section is
      // executable.
      bool code = type == STT_FUNC || (type == STT_NOTYPE && in_code);
      // Skips assembler-local labels such as ".L4"; a name like ".text" stays.
      if (n.empty() || (n[0] == '.' && n.size() > 1 && n[1] == 'L')) continue;
      symbols_.add(symbol{std::move(n), sym.st_value, sym.st_size, code, type == STT_FUNC});
    }
  }
  symbols_.seal();
  std::vector<code_extent> extents;
  for (auto& g : segments_)
    if (g.executable) extents.push_back({g.address, uint64_t(g.address) + g.mem_size});
  symbols_.bound(std::move(extents));
}

// The span points into file_, so it must not outlive the image.
std::span<const uint8_t> elf_image::file_bytes(uint32_t offset, uint32_t size) const {
  if (uint64_t(offset) + size > file_.size()) throw image_error("bytes outside the file");
  return {file_.data() + offset, size};
}

void elf_image::check_fits(uint32_t memory_size) const {
  for (auto& g : segments_) {
    // A segment ending exactly at memory_size fits; the 64-bit end keeps one near 4 GiB from
    // wrapping to a small value.
    uint64_t end = uint64_t(g.address) + g.mem_size;
    if (end > memory_size)
      throw image_error("segment " + range(g.address, end) + " lies outside guest memory " + range(0, memory_size));
  }
}

// With a segment at virtual 0xc0100000 and physical 0x100000, entry 0xc0100010 becomes 0x100010. A
// kludge segment has equal addresses, so its entry is unchanged.
uint32_t elf_image::physical_entry() const {
  for (auto& g : segments_)
    if (g.executable && entry_ >= g.address && entry_ - g.address < g.mem_size) return entry_ - g.address + g.physical_address;
  return entry_;
}

void elf_image::load_into(physical_memory& memory, placement at) const {
  for (auto& g : segments_) {
    // Throws memory_error unless a single bank holds the whole segment; segments copied before
    // that stay in memory.
    auto dst = memory.bytes(at == placement::physical_address ? g.physical_address : g.address, g.mem_size);
    std::memcpy(dst.data(), file_.data() + g.file_offset, g.file_size);
    // Cleared explicitly, so the result does not depend on what the memory held: mem_size 0x3000
    // with file_size 0x1000 zeroes 0x2000 bytes.
    std::memset(dst.data() + g.file_size, 0, g.mem_size - g.file_size);
  }
}

} // namespace tovrask
