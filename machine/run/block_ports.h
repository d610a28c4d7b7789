// Where the IN or OUT the engine is carrying out lies: the n-th of its translated block, found from the block's bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/disasm.h"

namespace tovrask {

// Inside a port hook the engine's EIP is the last one it stored: the
// block's start or an earlier memory access, not the instruction's. A
// translated block runs straight through (it ends at every jump, and a
// rep form ends it after one round), so the k-th port access since the
// block was entered is its k-th IN, OUT, INS or OUTS.
class block_ports {
public:
  explicit block_ports(const disassembler& d) : decoder_(d) {}

  void entered(uint32_t address, uint32_t size) {
    address_ = address;
    size_ = size;
    seen_ = 0;
  }
  // The instruction of the next port access in the current block, from its
  // bytes as they are now (`bytes`: the block's, as far as they can be
  // read); nullopt when the block has no further one there.
  std::optional<uint32_t> next(const std::string& bytes);
  uint32_t block() const { return address_; }
  uint32_t block_size() const { return size_; }

private:
  struct decoded {
    std::string bytes; // what the offsets were found in: code written anew is decoded anew
    std::vector<uint16_t> offsets;
  };
  const disassembler& decoder_;
  std::unordered_map<uint64_t, decoded> cache_; // by address and size
  uint32_t address_ = 0, size_ = 0, seen_ = 0;
};

} // namespace tovrask
