// Counts guest instructions per translated block, exactly at stops, and enforces the budget and the time limit.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/disasm.h"
#include "run/block_observer.h"

namespace tovrask {

class instruction_counter {
public:
  enum class verdict { go_on, budget_spent, time_up };

  // The bytes of a block at its linear address, as far as they can be read
  // through the paging in force.
  using code_reader = std::function<std::string(uint32_t address, uint32_t size)>;
  // `known` holds the image's instruction starts, ascending; blocks elsewhere
  // are decoded once each.
  instruction_counter(const disassembler& d, code_reader code, const std::vector<uint32_t>& known)
      : decoder_(d), code_(std::move(code)), known_(known) {}

  void start(uint64_t budget, std::chrono::steady_clock::time_point deadline);
  std::chrono::steady_clock::time_point deadline() const { return deadline_; }
  // A block is about to run: its instructions count from here.
  verdict block(uint32_t address, uint32_t size);
  // Execution left the current block at `eip` (a fault, a stop before the
  // instruction at eip): the instructions from eip on did not run.
  void left_at(uint32_t eip);
  // The count before the instruction at `eip` of the current block (the
  // whole count outside it): what has run when an instruction in the middle
  // of the block reads the clock.
  uint64_t count_before(uint32_t eip);
  // The instruction of the current block before which the count reaches
  // `count`, when that lies strictly inside the block.
  std::optional<uint32_t> instruction_at_count(uint64_t count);
  // An exception was delivered. One that follows another with no
  // instruction carried out between them (a handler whose first fetch
  // faults again, a handler that is the faulting instruction itself) counts
  // against the budget as an instruction would: a storm of them meets the
  // budget instead of going on until the stack runs out.
  verdict delivered() {
    if (count_ == count_at_delivery_) ++idle_deliveries_;
    count_at_delivery_ = count_;
    return count_ + idle_deliveries_ > budget_ ? verdict::budget_spent : verdict::go_on;
  }
  uint64_t idle_deliveries() const { return idle_deliveries_; }
  // An instruction the hypervisor carried out in place of the CPU.
  void emulated() {
    ++count_;
    if (observer_) observer_->emulated();
  }
  // Told of every block and correction from here on (null: nobody).
  void observe(block_observer* o) { observer_ = o; }
  // The guest stood still (stopped under a debugger) for this long: the time
  // limit runs only while it runs.
  void postpone(std::chrono::nanoseconds stood) { deadline_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(stood); }
  uint64_t count() const { return count_; }
  // Blocks off the image's sweep decoded so far: a cache that starts again
  // when full, so a guest running fresh code for ever does not grow it.
  static constexpr size_t max_decoded_blocks = 1 << 16;
  size_t decoded_blocks() const { return cache_.size(); }

private:
  // Instructions of the current block from `from` to its end.
  uint64_t from_in_block(uint32_t from);
  const std::vector<uint16_t>& decoded(uint32_t address, uint32_t size);
  bool is_known_start(uint32_t address) const;

  const disassembler& decoder_;
  code_reader code_;
  const std::vector<uint32_t>& known_;
  block_observer* observer_ = nullptr;
  std::unordered_map<uint64_t, std::vector<uint16_t>> cache_; // by address and size
  uint64_t count_ = 0, budget_ = 0, idle_deliveries_ = 0;
  uint64_t count_at_delivery_ = ~0ull; // none yet
  std::chrono::steady_clock::time_point deadline_;
  uint32_t blocks_ = 0;
  uint32_t block_address_ = 0, block_size_ = 0;
  bool in_block_ = false, block_known_ = false;
  // The last blocks seen, by address: loops enter the same few again and
  // again, and their counts need no search. Room for the few hundred blocks
  // a whole boot of the kernel runs through.
  struct seen_block {
    uint32_t address = 0, size = 0;
    bool known = false;
    uint32_t count = 0;
    int8_t port_io = -1; // whether it holds an IN, OUT, INS or OUTS (0 or 1): -1 not looked at yet
  };
  seen_block* current_ = nullptr;

public:
  // Of the current block: whether it holds port I/O (-1: not known yet), kept
  // as long as the block's count is.
  int8_t& port_io() { return current_->port_io; }

private:
  std::array<seen_block, 1024> seen_{};
};

} // namespace tovrask
