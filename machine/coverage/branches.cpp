// Conditional branches read from the image's bytes (Jcc, LOOP, JECXZ), and the way each one went after its block.
#include "coverage/block_record.h"

#include <unordered_map>

#include "coverage/code_bytes.h"

namespace tovrask::coverage {

namespace {

struct branch_ways {
  uint32_t address, target, next;
};

// The instruction [address, address + bytes.size()) as a conditional
// branch, if it is one: Jcc rel8 (70-7F), Jcc rel16/32 (0F 80-8F), LOOPNE,
// LOOPE, LOOP and JECXZ (E0-E3), after any segment (branch hint), operand-
// or address-size prefix. Intel SDM vol. 2: Jcc, LOOPcc, JCXZ.
std::optional<branch_ways> conditional_branch(std::span<const uint8_t> bytes, uint32_t address) {
  size_t i = 0;
  bool short_operand = false;
  for (; i < bytes.size(); ++i) {
    uint8_t p = bytes[i];
    if (p == 0x66) short_operand = true;
    else if (p != 0x2E && p != 0x3E && p != 0x26 && p != 0x36 && p != 0x64 && p != 0x65 && p != 0x67) break;
  }
  size_t n = bytes.size();
  if (i >= n) return std::nullopt;
  int32_t rel = 0;
  uint8_t op = bytes[i];
  if (((op >= 0x70 && op <= 0x7F) || (op >= 0xE0 && op <= 0xE3)) && n == i + 2) {
    rel = int8_t(bytes[i + 1]);
  } else if (op == 0x0F && i + 1 < n && bytes[i + 1] >= 0x80 && bytes[i + 1] <= 0x8F && n == i + (short_operand ? 4 : 6)) {
    uint32_t v = 0;
    for (size_t k = n; k > i + 2; --k) v = v << 8 | bytes[k - 1];
    rel = short_operand ? int16_t(v) : int32_t(v);
  } else {
    return std::nullopt;
  }
  uint32_t next = address + uint32_t(n);
  uint32_t target = next + uint32_t(rel);
  if (short_operand) target &= 0xFFFF; // a 16-bit operand cuts EIP to IP
  return branch_ways{address, target, next};
}

} // namespace

std::map<uint32_t, branch_count> block_record::branch_counts(const program& image) const {
  std::map<uint32_t, branch_count> out;
  std::unordered_map<uint32_t, branch_ways> by_end; // blocks that end in a conditional branch
  for (auto [k, n] : blocks_) {
    uint32_t address = uint32_t(k >> 32), end = address + uint32_t(k);
    if (by_end.count(end)) continue;
    auto starts = instructions_of(image, address, uint32_t(k));
    if (starts.empty()) continue;
    auto b = conditional_branch(code_bytes(image, starts.back(), end - starts.back()), starts.back());
    if (!b) continue;
    by_end.emplace(end, *b);
    out[b->address];
  }
  for (auto [e, n] : edges_) {
    auto it = by_end.find(uint32_t(e >> 32));
    if (it == by_end.end()) continue;
    uint32_t to = uint32_t(e);
    auto& c = out[it->second.address];
    if (to == it->second.target) c.taken += n;
    else if (to == it->second.next) c.not_taken += n;
  }
  return out;
}

} // namespace tovrask::coverage
