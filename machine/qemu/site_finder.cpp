// Sweeps the image's code, one code symbol at a time, with the machine's decoder for magic and spin instructions.
#include "site_finder.h"

#include <algorithm>
#include <span>

#include "core/disasm.h"

namespace tovrask::qemu {

namespace {

void keep_sites(code_sites& sites, const std::vector<tovrask::insn>& found) {
  for (const auto& i : found) {
    switch (i.kind) {
      case tovrask::insn_kind::magic: sites.magic.push_back(i.address); break;
      case tovrask::insn_kind::jump_to_self: sites.spin.push_back(i.address); break;
      case tovrask::insn_kind::hypercall: sites.hypercall.push_back(i.address); break;
      case tovrask::insn_kind::invalid_opcode: sites.ud2.push_back(i.address); break;
      case tovrask::insn_kind::cli: sites.cli.push_back(i.address); break;
      case tovrask::insn_kind::sti: sites.sti.push_back(i.address); break;
      case tovrask::insn_kind::hlt:
      case tovrask::insn_kind::privileged: sites.privileged.push_back(i.address); break;
      default: break;
    }
  }
}

void sort_sites(code_sites& sites) {
  for (auto* list : {&sites.magic, &sites.spin, &sites.hypercall, &sites.ud2, &sites.cli, &sites.sti, &sites.privileged}) {
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
}

}  // namespace

void add_patch_sites(code_sites& sites, uint32_t address, std::span<const uint8_t> bytes) {
  keep_sites(sites, tovrask::disassembler::shared().special_sites(bytes, address));
  for (size_t i = 0; i < bytes.size(); ++i)
    if (tovrask::jumps_to_itself(bytes.subspan(i))) sites.spin.push_back(address + static_cast<uint32_t>(i));
  sort_sites(sites);
}

code_sites find_code_sites(const tovrask::elf_image& image) {
  const tovrask::disassembler& dis = tovrask::disassembler::shared();
  code_sites sites;
  const auto& symbols = image.symbols().code_symbols();
  for (const auto& s : image.code()) {
    auto bytes = image.file_bytes(s.file_offset, s.size);
    // In 64 bits: a section or a symbol may reach past 4 GiB in a broken
    // image, and a range must never end before it begins.
    uint64_t section_end = uint64_t{s.address} + s.size;
    auto inside = [&](uint32_t a) { return a >= s.address && a < section_end; };
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (size_t i = 0; i < symbols.size(); ++i) {
      const auto& sym = symbols[i];
      if (!inside(sym.address)) continue;
      uint64_t end = section_end;
      if (sym.function && sym.size > 0) {
        end = std::min(section_end, uint64_t{sym.address} + sym.size);
      } else {
        for (size_t j = i + 1; j < symbols.size(); ++j)
          if (symbols[j].address > sym.address) {
            end = std::min<uint64_t>(section_end, symbols[j].address);
            break;
          }
      }
      ranges.emplace_back(sym.address, end);
    }
    auto keep = [&](const std::vector<tovrask::insn>& found) { keep_sites(sites, found); };
    // First the sweep the in-process machine makes, from the section's start,
    // so that every site the machine sees QEMU sees too, whatever the
    // symbols say (a broken table may hold any values).
    std::vector<uint32_t> starts;
    keep(dis.special_sites(bytes, s.address, &starts));
    // Then from each symbol the first sweep did not pass through (data
    // before it shifted the decoding), within a bound on the extra work so
    // that a table of many overlapping symbols cannot make it quadratic.
    uint64_t extra = 8 * uint64_t{s.size};
    for (auto [begin, end] : ranges) {
      if (std::binary_search(starts.begin(), starts.end(), static_cast<uint32_t>(begin))) continue;  // the same sweep from here
      if (end - begin > extra) continue;
      extra -= end - begin;
      keep(dis.special_sites(bytes.subspan(begin - s.address, end - begin), static_cast<uint32_t>(begin)));
    }
  }
  sort_sites(sites);
  return sites;
}

}  // namespace tovrask::qemu
