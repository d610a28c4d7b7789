// Instruction counting from block starts decoded once per block; the clock is read only every few thousand blocks.
#include "run/instruction_counter.h"

#include <algorithm>

namespace tovrask {

namespace {
constexpr uint32_t clock_every = 4096; // blocks between reads of the clock
}

void instruction_counter::start(uint64_t budget, std::chrono::nanoseconds time_limit) {
  count_ = 0;
  budget_ = budget;
  deadline_ = std::chrono::steady_clock::now() + time_limit;
  blocks_ = 0;
  block_starts_ = nullptr;
}

const std::vector<uint16_t>& instruction_counter::starts(uint32_t address, uint32_t size) {
  uint64_t key = uint64_t(address) << 32 | size;
  auto it = cache_.find(key);
  if (it != cache_.end()) return it->second;
  std::vector<uint16_t> s;
  if (memory_.contains(address, size)) s = decoder_.starts(memory_.bytes(address, size));
  if (s.empty()) s.push_back(0); // undecodable: one instruction, which will fault
  return cache_.emplace(key, std::move(s)).first->second;
}

instruction_counter::verdict instruction_counter::block(uint32_t address, uint32_t size) {
  block_address_ = address;
  block_starts_ = &starts(address, size);
  count_ += block_starts_->size();
  if (count_ > budget_) return verdict::budget_spent;
  if (++blocks_ % clock_every == 0 && std::chrono::steady_clock::now() > deadline_) return verdict::time_up;
  return verdict::go_on;
}

void instruction_counter::left_at(uint32_t eip) {
  if (!block_starts_) return;
  uint32_t offset = eip - block_address_;
  auto& s = *block_starts_;
  auto not_run = static_cast<uint64_t>(s.end() - std::lower_bound(s.begin(), s.end(), offset));
  count_ -= std::min(count_, not_run);
  block_starts_ = nullptr; // each block is corrected at most once
}

} // namespace tovrask
