// The blocks a run executed, counted as the engine enters them, the instructions that ran from them and the way each branch went.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>
#include <unordered_map>

#include "core/program.h"
#include "run/block_observer.h"

namespace tovrask::coverage {

// A conditional branch's executions: how often it jumped, how often it fell through.
struct branch_count {
  uint64_t taken = 0, not_taken = 0;
};

class block_record final : public block_observer {
public:
  block_record() = default;
  // Not copied: the recent entries point into this record's own map.
  block_record(const block_record&) = delete;
  block_record& operator=(const block_record&) = delete;
  block_record(block_record&&) = default;
  block_record& operator=(block_record&&) = default;

  void entered(uint32_t address, uint32_t size) override {
    uint64_t k = key(address, size);
    recent& r = recent_[(address ^ address >> 7) % recent_.size()];
    if (r.key != k || !r.count) r = {k, &blocks_[k]};
    ++*r.count;
    if (open_end_) {
      uint64_t e = uint64_t(*open_end_) << 32 | address;
      recent& re = recent_edges_[(address ^ *open_end_ >> 3) % recent_edges_.size()];
      if (re.key != e || !re.count) re = {e, &edges_[e]};
      ++*re.count;
    }
    open_end_ = address + size;
  }
  void left(uint32_t address, uint32_t size, uint32_t eip) override {
    ++cuts_[{key(address, size), eip}];
    open_end_.reset(); // its last instruction, a branch or not, did not run
  }
  // The instruction carried out in place of the CPU was reached, and counts
  // as run already.
  void emulated() override {}

  // Executions of each instruction, by address: every instruction of each
  // entered block, less those after the instruction where a block was left
  // early (that one was reached: a faulting store, the ud2 a run ends on).
  // Blocks are split into instructions from the image's own sweep where
  // they start on it, else decoded from the image.
  std::map<uint32_t, uint64_t> instruction_counts(const program& image) const;
  // Every conditional branch that ends a block entered, by its address: a
  // block that ran to its end and the next block entered make one
  // transition, counted as taken when that block starts at the branch's
  // target, not taken when at the instruction after it (an interrupt taken
  // in between is neither).
  std::map<uint32_t, branch_count> branch_counts(const program& image) const;

  // Adds another run's record to this one.
  void merge(const block_record& other);
  bool empty() const { return blocks_.empty(); }

private:
  static uint64_t key(uint32_t address, uint32_t size) { return uint64_t(address) << 32 | size; }

  std::unordered_map<uint64_t, uint64_t> blocks_;
  std::map<std::pair<uint64_t, uint32_t>, uint64_t> cuts_; // (block, where it was left)
  std::unordered_map<uint64_t, uint64_t> edges_; // (end of a block, start of the next) -> times
  std::optional<uint32_t> open_end_;             // the end of the last block entered, while not left early
  // The last blocks entered and their counters (a map's nodes stay put):
  // loops enter the same few again and again.
  struct recent {
    uint64_t key = 0;
    uint64_t* count = nullptr;
  };
  std::array<recent, 64> recent_{}, recent_edges_{};
};

} // namespace tovrask::coverage
