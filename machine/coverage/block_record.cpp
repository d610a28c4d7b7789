// Instruction counts of a record: each block's instructions, less those past where it was left early; records add up.
#include "coverage/block_record.h"

#include <algorithm>

#include "coverage/code_bytes.h"

namespace tovrask::coverage {

std::map<uint32_t, uint64_t> block_record::instruction_counts(const program& image) const {
  std::map<uint32_t, uint64_t> counts;
  for (auto [k, n] : blocks_)
    for (uint32_t a : instructions_of(image, uint32_t(k >> 32), uint32_t(k))) counts[a] += n;
  for (auto& [where, n] : cuts_) {
    auto [k, eip] = where;
    for (uint32_t a : instructions_of(image, uint32_t(k >> 32), uint32_t(k)))
      if (a > eip) {
        auto& c = counts[a];
        c -= std::min(c, n);
      }
  }
  return counts;
}

void block_record::merge(const block_record& other) {
  for (auto [k, n] : other.blocks_) blocks_[k] += n;
  for (auto& [k, n] : other.cuts_) cuts_[k] += n;
  for (auto [k, n] : other.edges_) edges_[k] += n;
}

} // namespace tovrask::coverage
