// Capstone sweep over the image's code for magic and spin instructions.
#include "site_finder.h"

#include <capstone/capstone.h>
#include <elf.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "error.h"

namespace tovrask::qemu {
namespace {

class disassembler {
public:
  disassembler() {
    if (cs_open(CS_ARCH_X86, CS_MODE_32, &handle_) != CS_ERR_OK) throw image_error("capstone: cannot open");
    insn_ = cs_malloc(handle_);
  }
  disassembler(const disassembler&) = delete;
  disassembler& operator=(const disassembler&) = delete;
  ~disassembler() {
    cs_free(insn_, 1);
    cs_close(&handle_);
  }

  // Decodes [begin, end) of the section, reporting each instruction.
  template <typename F>
  void sweep(const elf_image::section& s, uint32_t begin, uint32_t end, F&& each) {
    uint32_t at = begin;
    while (at < end) {
      const uint8_t* code = s.bytes.data() + (at - s.address);
      size_t size = end - at;
      uint64_t address = at;
      if (cs_disasm_iter(handle_, &code, &size, &address, insn_)) {
        each(*insn_);
        at = static_cast<uint32_t>(address);
      } else {
        ++at;  // not an instruction: resynchronise on the next byte
      }
    }
  }

private:
  csh handle_ = 0;
  cs_insn* insn_ = nullptr;
};

bool is_magic(const cs_insn& insn) {
  return insn.size == 2 && insn.bytes[0] == 0x87 && insn.bytes[1] == 0xDB;
}

bool is_jump_to_self(const cs_insn& insn) {
  if (insn.size == 2 && insn.bytes[0] == 0xEB) return static_cast<int8_t>(insn.bytes[1]) == -2;
  if (insn.size == 5 && insn.bytes[0] == 0xE9) {
    int32_t rel;
    std::memcpy(&rel, insn.bytes + 1, 4);
    return rel == -5;
  }
  return false;
}

}  // namespace

code_sites find_code_sites(const elf_image& image) {
  disassembler dis;
  code_sites sites;
  const auto& symbols = image.symbols();
  for (const auto& s : image.code_sections()) {
    uint32_t section_end = s.address + static_cast<uint32_t>(s.bytes.size());
    auto inside = [&](uint32_t a) { return a >= s.address && a < section_end; };
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    for (size_t i = 0; i < symbols.size(); ++i) {
      const auto& sym = symbols[i];
      if (!inside(sym.value) || (sym.type != STT_FUNC && sym.type != STT_NOTYPE)) continue;
      uint32_t end = section_end;
      if (sym.type == STT_FUNC && sym.size > 0) {
        end = std::min(section_end, sym.value + sym.size);
      } else {
        for (size_t j = i + 1; j < symbols.size(); ++j)
          if (symbols[j].value > sym.value) {
            end = std::min(section_end, symbols[j].value);
            break;
          }
      }
      ranges.emplace_back(sym.value, end);
    }
    if (ranges.empty()) ranges.emplace_back(s.address, section_end);
    for (auto [begin, end] : ranges)
      dis.sweep(s, begin, end, [&](const cs_insn& insn) {
        auto at = static_cast<uint32_t>(insn.address);
        if (is_magic(insn)) sites.magic.push_back(at);
        if (is_jump_to_self(insn)) sites.spin.push_back(at);
      });
  }
  for (auto* list : {&sites.magic, &sites.spin}) {
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  return sites;
}

}  // namespace tovrask::qemu
