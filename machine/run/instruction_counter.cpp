// Instruction counting from the image's own instruction starts, or a decode cached per block; the clock is read only every few thousand blocks.
#include "run/instruction_counter.h"

#include <algorithm>

namespace tovrask {

namespace {
constexpr uint32_t clock_every = 4096; // blocks between reads of the clock
}

void instruction_counter::start(uint64_t budget, std::chrono::steady_clock::time_point deadline) {
  count_ = 0;
  idle_deliveries_ = 0;
  count_at_delivery_ = ~0ull;
  budget_ = budget;
  deadline_ = deadline;
  blocks_ = 0;
  in_block_ = false;
}

bool instruction_counter::is_known_start(uint32_t address) const {
  return std::binary_search(known_.begin(), known_.end(), address);
}

const std::vector<uint16_t>& instruction_counter::decoded(uint32_t address, uint32_t size) {
  uint64_t key = uint64_t(address) << 32 | size;
  auto it = cache_.find(key);
  if (it != cache_.end()) return it->second;
  if (cache_.size() >= max_decoded_blocks) cache_.clear(); // no reference into it outlives the call that took it
  std::vector<uint16_t> s;
  const std::string bytes = code_(address, size);
  if (bytes.size() == size) s = decoder_.starts({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  if (s.empty()) s.push_back(0); // undecodable: one instruction, which will fault
  return cache_.emplace(key, std::move(s)).first->second;
}

uint64_t instruction_counter::from_in_block(uint32_t from) {
  uint32_t end = block_address_ + block_size_;
  if (block_known_)
    return static_cast<uint64_t>(std::lower_bound(known_.begin(), known_.end(), end) -
                                 std::lower_bound(known_.begin(), known_.end(), from));
  auto& s = decoded(block_address_, block_size_);
  return static_cast<uint64_t>(s.end() - std::lower_bound(s.begin(), s.end(), uint16_t(from - block_address_)));
}

instruction_counter::verdict instruction_counter::block(uint32_t address, uint32_t size) {
  block_address_ = address;
  block_size_ = size;
  in_block_ = true;
  if (observer_) observer_->entered(address, size);
  seen_block& seen = seen_[(address ^ address >> 6) % seen_.size()];
  if (seen.size != size || seen.address != address) {
    // The sweep's boundaries hold for a block that starts on one and ends
    // on one (or at the end of the code); anything else is decoded.
    block_known_ = !known_.empty() && is_known_start(address) &&
                   (is_known_start(address + size) || address + size > known_.back());
    seen = seen_block{address, size, block_known_, static_cast<uint32_t>(from_in_block(address))};
  }
  block_known_ = seen.known;
  current_ = &seen;
  count_ += seen.count;
  if (count_ + idle_deliveries_ > budget_) return verdict::budget_spent;
  if (++blocks_ % clock_every == 0 && std::chrono::steady_clock::now() > deadline_) return verdict::time_up;
  return verdict::go_on;
}

void instruction_counter::left_at(uint32_t eip) {
  if (!in_block_) return;
  in_block_ = false; // each block is corrected at most once
  if (eip - block_address_ >= block_size_) return;
  if (observer_) observer_->left(block_address_, block_size_, eip);
  count_ -= std::min(count_, from_in_block(eip));
}

} // namespace tovrask

namespace tovrask {

uint64_t instruction_counter::count_before(uint32_t eip) {
  if (!in_block_ || eip - block_address_ >= block_size_) return count_;
  return count_ - std::min(count_, from_in_block(eip));
}

std::optional<uint32_t> instruction_counter::instruction_at_count(uint64_t count) {
  if (!in_block_) return std::nullopt;
  const uint64_t n = from_in_block(block_address_), first = count_ - std::min(count_, n);
  if (count <= first || count >= count_) return std::nullopt;
  const uint64_t k = count - first;
  if (block_known_) return *(std::lower_bound(known_.begin(), known_.end(), block_address_) + static_cast<std::ptrdiff_t>(k));
  return block_address_ + decoded(block_address_, block_size_)[k];
}

} // namespace tovrask
