// Sweeps the image's code, one code symbol at a time, with the machine's decoder for magic and spin instructions.
#include "site_finder.h"

#include <algorithm>
#include <span>

#include "core/disasm.h"

namespace tovrask::qemu {

code_sites find_code_sites(const tovrask::elf_image& image) {
  const tovrask::disassembler& dis = tovrask::disassembler::shared();
  code_sites sites;
  const auto& symbols = image.symbols().code_symbols();
  for (const auto& s : image.code()) {
    auto bytes = image.file_bytes(s.file_offset, s.size);
    uint64_t section_end = uint64_t(s.address) + s.size;
    auto inside = [&](uint32_t a) { return a >= s.address && a < section_end; };
    std::vector<std::pair<uint32_t, uint32_t>> ranges; // start and length: a section may end at 4 GiB
    for (size_t i = 0; i < symbols.size(); ++i) {
      const auto& sym = symbols[i];
      if (!inside(sym.address)) continue;
      uint64_t end = section_end;
      if (sym.function && sym.size > 0) {
        end = std::min(section_end, uint64_t(sym.address) + sym.size);
      } else {
        for (size_t j = i + 1; j < symbols.size(); ++j)
          if (symbols[j].address > sym.address) {
            end = std::min(section_end, uint64_t(symbols[j].address));
            break;
          }
      }
      ranges.emplace_back(sym.address, static_cast<uint32_t>(end - sym.address));
    }
    if (ranges.empty()) ranges.emplace_back(s.address, s.size);
    for (auto [begin, length] : ranges)
      for (const auto& i : dis.special_sites(bytes.subspan(begin - s.address, length), begin)) {
        if (i.kind == tovrask::insn_kind::magic) sites.magic.push_back(i.address);
        if (i.kind == tovrask::insn_kind::jump_to_self) sites.spin.push_back(i.address);
      }
  }
  for (auto* list : {&sites.magic, &sites.spin}) {
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  return sites;
}

}  // namespace tovrask::qemu
