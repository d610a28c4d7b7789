// Small multiboot kernels written byte by byte for the hypervisor-file tests: an ELF file of chosen program headers, or a flat a.out-kludge file, each with a multiboot header and code that ends the PC through its debug-exit port.
#pragma once

#include <elf.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace tovrask {

struct hv_segment {
  uint32_t offset, vaddr, paddr, file_size, mem_size, flags;
};

// A kernel of one page loaded at 1 MiB: the ELF header and program headers
// first, the multiboot header at header_at, the code at code_at.
struct hv_file {
  static constexpr uint32_t base = 0x100000, page = 0x1000, header_at = 0x100, code_at = 0x140;
  // The byte at mark_at, read at its loaded address, and a newline to COM1;
  // then the debug-exit port's code 0x21; cli; hlt; jmp .
  static constexpr uint32_t mark_at = 0x180;
  static constexpr uint8_t mark = 'K';
  static constexpr uint8_t code[] = {0x66, 0xBA, 0xF8, 0x03,                                  // mov $0x3f8, %dx
                                     0xA0, (base + mark_at) & 0xFF, ((base + mark_at) >> 8) & 0xFF, (base + mark_at) >> 16, 0, // mov base+mark_at, %al
                                     0xEE, 0xB0, 0x0A, 0xEE,                                  // out %al, (%dx); mov $0xa, %al; out
                                     0xB0, 0x21, 0xE6, 0xF4,                                  // mov $0x21, %al; out %al, $0xf4
                                     0xFA, 0xF4, 0xEB, 0xFE};

  enum class form { elf32, elf64, flat } kind = form::elf32;
  uint16_t machine = EM_386, type = ET_EXEC;
  std::vector<hv_segment> segments = {{0, base, base, page, page, PF_R | PF_X}};
  uint32_t entry = base + code_at;
  uint32_t flags = 0;                    // the multiboot header's
  std::optional<uint32_t> checksum;      // none: the one that adds up
  std::optional<std::array<uint32_t, 5>> kludge; // header, load, load_end, bss_end, entry addresses (flag 16 with them)
  bool has_header = true;
  uint32_t file_size = page;

  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> f(file_size, 0);
    if (kind == form::elf32) elf32(f);
    if (kind == form::elf64) elf64(f);
    if (has_header) {
      const uint32_t fl = flags | (kludge ? 0x10000u : 0u);
      uint32_t h[8] = {0x1BADB002, fl, checksum.value_or(0u - 0x1BADB002u - fl)};
      if (kludge) std::memcpy(h + 3, kludge->data(), sizeof *kludge);
      std::memcpy(f.data() + header_at, h, kludge ? 32 : 12);
    }
    std::memcpy(f.data() + code_at, code, sizeof code);
    f[mark_at] = mark;
    return f;
  }

  // The a.out kludge's fields for this file loaded whole at 1 MiB with a
  // bss of `bss` bytes after it, entered at the code.
  static std::array<uint32_t, 5> whole_file(uint32_t bss = 0) {
    return {base + header_at, base, base + page, bss ? base + page + bss : 0, base + code_at};
  }

private:
  void elf32(std::vector<uint8_t>& f) const {
    Elf32_Ehdr eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS32;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = type;
    eh.e_machine = machine;
    eh.e_version = EV_CURRENT;
    eh.e_entry = entry;
    eh.e_phoff = sizeof eh;
    eh.e_ehsize = sizeof eh;
    eh.e_phentsize = sizeof(Elf32_Phdr);
    eh.e_phnum = static_cast<uint16_t>(segments.size());
    std::memcpy(f.data(), &eh, sizeof eh);
    for (size_t i = 0; i < segments.size(); ++i) {
      const hv_segment& s = segments[i];
      Elf32_Phdr ph{PT_LOAD, s.offset, s.vaddr, s.paddr, s.file_size, s.mem_size, s.flags, 4};
      std::memcpy(f.data() + sizeof eh + i * sizeof ph, &ph, sizeof ph);
    }
  }

  void elf64(std::vector<uint8_t>& f) const {
    Elf64_Ehdr eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS64;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = ET_EXEC;
    eh.e_machine = EM_X86_64;
    eh.e_version = EV_CURRENT;
    eh.e_entry = entry;
    eh.e_phoff = sizeof eh;
    eh.e_ehsize = sizeof eh;
    eh.e_phentsize = sizeof(Elf64_Phdr);
    eh.e_phnum = 1;
    std::memcpy(f.data(), &eh, sizeof eh);
    const hv_segment& s = segments.at(0);
    Elf64_Phdr ph{PT_LOAD, s.flags, s.offset, s.vaddr, s.paddr, s.file_size, s.mem_size, 4};
    std::memcpy(f.data() + sizeof eh, &ph, sizeof ph);
  }
};

} // namespace tovrask
