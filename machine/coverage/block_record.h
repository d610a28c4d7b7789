// The blocks a run executed, counted as the engine enters them, and the instructions that ran from them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>

#include "core/program.h"
#include "run/block_observer.h"

namespace tovrask::coverage {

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
  }
  void left(uint32_t address, uint32_t size, uint32_t eip) override {
    ++cuts_[{key(address, size), eip}];
    last_cut_ = eip;
  }
  void emulated() override {
    if (last_cut_) ++emulated_[*last_cut_];
    last_cut_.reset();
  }

  // Executions of each instruction, by address: every instruction of each
  // entered block, less those after a block was left early, plus those the
  // hypervisor carried out. Blocks are split into instructions from the
  // image's own sweep where they start on it, else decoded from the image.
  std::map<uint32_t, uint64_t> instruction_counts(const program& image) const;

  // Adds another run's record to this one.
  void merge(const block_record& other);
  bool empty() const { return blocks_.empty(); }

private:
  static uint64_t key(uint32_t address, uint32_t size) { return uint64_t(address) << 32 | size; }

  std::unordered_map<uint64_t, uint64_t> blocks_;
  std::map<std::pair<uint64_t, uint32_t>, uint64_t> cuts_; // (block, where it was left)
  std::map<uint32_t, uint64_t> emulated_;
  std::optional<uint32_t> last_cut_;
  // The last blocks entered and their counters (a map's nodes stay put):
  // loops enter the same few again and again.
  struct recent {
    uint64_t key = 0;
    uint64_t* count = nullptr;
  };
  std::array<recent, 64> recent_{};
};

} // namespace tovrask::coverage
