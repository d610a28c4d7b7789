// Counts guest instructions per translated block, exactly at stops, and enforces the budget and the time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/disasm.h"
#include "core/memory.h"

namespace tovrask {

class instruction_counter {
public:
  enum class verdict { go_on, budget_spent, time_up };

  instruction_counter(const disassembler& d, const physical_memory& memory) : decoder_(d), memory_(memory) {}

  void start(uint64_t budget, std::chrono::nanoseconds time_limit);
  // A block is about to run: its instructions count from here.
  verdict block(uint32_t address, uint32_t size);
  // Execution left the current block at `eip` (a fault, a stop before the
  // instruction at eip): the instructions from eip on did not run.
  void left_at(uint32_t eip);
  // An instruction the hypervisor carried out in place of the CPU.
  void emulated() { ++count_; }
  uint64_t count() const { return count_; }

private:
  const std::vector<uint16_t>& starts(uint32_t address, uint32_t size);

  const disassembler& decoder_;
  const physical_memory& memory_;
  std::unordered_map<uint64_t, std::vector<uint16_t>> cache_; // by address and size
  uint64_t count_ = 0, budget_ = 0;
  std::chrono::steady_clock::time_point deadline_;
  uint32_t blocks_ = 0;
  uint32_t block_address_ = 0;
  const std::vector<uint16_t>* block_starts_ = nullptr;
};

} // namespace tovrask
