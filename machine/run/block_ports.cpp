// The port instructions of a translated block, decoded once per block and its bytes.
#include "run/block_ports.h"

namespace tovrask {

namespace {
constexpr size_t cache_bound = 4096; // blocks; a run's port loops are a few dozen
}

std::optional<uint32_t> block_ports::next(const std::string& bytes) {
  const uint64_t key = uint64_t(address_) << 32 | size_;
  auto it = cache_.find(key);
  if (it == cache_.end() || it->second.bytes != bytes) {
    if (cache_.size() >= cache_bound) cache_.clear();
    auto offsets = decoder_.port_io_starts({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    it = cache_.insert_or_assign(key, decoded{bytes, std::move(offsets)}).first;
  }
  const auto& offsets = it->second.offsets;
  if (seen_ >= offsets.size()) return std::nullopt;
  return address_ + offsets[seen_++];
}

} // namespace tovrask
