// Finds the simulator-call and jump-to-self sites of an image's executable sections.
#include "core/program.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "core/disasm.h"
#include "core/sweep_cache.h"

namespace tovrask {

namespace {

// A hash of the whole file: what the loader and the sweep read, and so
// every hook an engine keeps, follows from these bytes. FNV-1a's step over
// eight bytes at a time, each product folded back into its low half: a
// byte at a time cost as much as a tenth of a guest run.
uint64_t content_id(std::span<const uint8_t> bytes) {
  uint64_t h = 0xcbf29ce484222325ull ^ bytes.size();
  size_t at = 0;
  for (; at + 8 <= bytes.size(); at += 8) {
    uint64_t w;
    std::memcpy(&w, bytes.data() + at, 8);
    h = (h ^ w) * 0x100000001b3ull;
    h ^= h >> 32;
  }
  for (; at < bytes.size(); ++at) h = (h ^ bytes[at]) * 0x100000001b3ull;
  return h;
}

} // namespace

program program::from(elf_image image, const std::string& cache_folder) {
  const uint64_t id = content_id(image.file_bytes(0, static_cast<uint32_t>(image.file_size())));
  program p{std::move(image), {}, id};
  if (auto kept = sweep_cache::read(cache_folder, id, p.image)) {
    p.sites = std::move(*kept);
    return p;
  }
  const disassembler& d = disassembler::shared();
  for (auto& r : p.image.code())
    for (auto& i : d.special_sites(p.image.file_bytes(r.file_offset, r.size), r.address, &p.sites.starts)) {
      if (i.kind == insn_kind::magic) p.sites.magic.push_back(i.address);
      if (i.kind == insn_kind::jump_to_self) p.sites.spins.push_back(i.address);
      if (i.kind == insn_kind::direct_call) p.sites.calls.push_back({i.address, i.target});
      if (i.kind == insn_kind::string_op) p.sites.string_ops.push_back(i.address);
      if (i.kind == insn_kind::hypercall) p.sites.hypercalls.push_back(i.address);
      if (i.kind == insn_kind::invalid_opcode) p.sites.ud2.push_back(i.address);
      if (i.kind == insn_kind::cli) p.sites.cli.push_back(i.address);
      if (i.kind == insn_kind::sti) p.sites.sti.push_back(i.address);
      if (i.kind == insn_kind::privileged && (i.text == "rdmsr" || i.text == "wrmsr")) p.sites.msr.push_back(i.address);
    }
  std::sort(p.sites.starts.begin(), p.sites.starts.end());
  sweep_cache::write(cache_folder, id, p.sites);
  return p;
}

std::vector<uint32_t> code_sites::return_sites(uint32_t target) const {
  std::vector<uint32_t> out;
  // A near call with a 32-bit displacement takes five bytes: one at 0x1000 returns to 0x1005.
  for (auto& c : calls)
    if (c.target == target) out.push_back(c.site + 5);
  return out;
}

program program::load(const std::string& path, const std::string& cache_folder) {
  return from(elf_image::read_file(path), cache_folder);
}

} // namespace tovrask
