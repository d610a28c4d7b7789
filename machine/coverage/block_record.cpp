// Blocks to instructions: the image's sweep where a block starts on it, a decode of the image's bytes elsewhere.
#include "coverage/block_record.h"

#include <algorithm>
#include <vector>

#include "core/disasm.h"

namespace tovrask::coverage {

namespace {

// The instruction starts of [address, address + size).
std::vector<uint32_t> instructions_of(const program& image, uint32_t address, uint32_t size) {
  const auto& known = image.sites.starts;
  std::vector<uint32_t> out;
  if (std::binary_search(known.begin(), known.end(), address)) {
    for (auto it = std::lower_bound(known.begin(), known.end(), address); it != known.end() && *it < address + size; ++it)
      out.push_back(*it);
    return out;
  }
  for (auto& r : image.image.code()) {
    if (address < r.address || address - r.address >= r.size) continue;
    uint32_t n = std::min(size, r.address + r.size - address);
    auto bytes = image.image.file_bytes(r.file_offset + (address - r.address), n);
    for (uint16_t off : disassembler::shared().starts(bytes)) out.push_back(address + off);
    return out;
  }
  return out; // not the image's code: nothing to map to its lines
}

} // namespace

std::map<uint32_t, uint64_t> block_record::instruction_counts(const program& image) const {
  std::map<uint32_t, uint64_t> counts;
  for (auto [k, n] : blocks_)
    for (uint32_t a : instructions_of(image, uint32_t(k >> 32), uint32_t(k))) counts[a] += n;
  for (auto& [where, n] : cuts_) {
    auto [k, eip] = where;
    for (uint32_t a : instructions_of(image, uint32_t(k >> 32), uint32_t(k)))
      if (a >= eip) {
        auto& c = counts[a];
        c -= std::min(c, n);
      }
  }
  for (auto [a, n] : emulated_) counts[a] += n;
  return counts;
}

void block_record::merge(const block_record& other) {
  for (auto [k, n] : other.blocks_) blocks_[k] += n;
  for (auto& [k, n] : other.cuts_) cuts_[k] += n;
  for (auto [k, n] : other.emulated_) emulated_[k] += n;
}

} // namespace tovrask::coverage
