// Instruction starts from the translator's fetches, a decode of each, and `ud2` in place of one the processor rejects.
#include "core/translation_screen.h"

#include <cstring>

#include "core/paging.h"

namespace tovrask {

namespace {
constexpr uint32_t max_insn = 15;
} // namespace

// The bytes lie where the guest's paging puts them (identity in guest mode;
// off, or the guest's own tables, in host mode).
std::optional<uint32_t> translation_screen::physical(uint32_t linear) const {
  page_walk w = walk_pages(static_cast<const physical_memory&>(memory_), paging_of(cpu_), linear, page_access::read, privilege::supervisor);
  if (!w.physical || *w.physical > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*w.physical);
}

// Up to `max` bytes from linear `address` on, as far as they can be read;
// a page boundary is walked again (the next page need not follow).
uint32_t translation_screen::read_linear(uint32_t address, uint8_t* to, uint32_t max) const {
  uint32_t n = 0;
  for (std::optional<uint32_t> at; n < max; ++n) {
    uint32_t linear = address + n;
    at = n == 0 || (linear & 0xFFF) == 0 ? physical(linear) : std::optional<uint32_t>(*at + 1);
    if (!at || !memory_.contains(*at, 1)) break;
    to[n] = memory_.bytes(*at, 1)[0];
  }
  return n;
}

bool translation_screen::spins_at(uint32_t address) const {
  uint8_t bytes[5];
  return jumps_to_itself({bytes, read_linear(address, bytes, sizeof bytes)});
}

bool translation_screen::fetched(uint32_t address, uint32_t size) {
  if (substituted_ && address - linear_ >= 2) restore();
  // The translator reads an instruction's bytes in order, a byte at a time;
  // a fetch that does not follow the last one starts a block. After an
  // instruction this decoder cannot size, where the next one starts is not
  // known: nothing more of that block is screened.
  bool follows = in_block_ && address == next_;
  if (!follows) lost_ = false;
  bool starts = !follows || (!lost_ && address >= insn_end_);
  in_block_ = true;
  next_ = address + size;
  if (!starts) return false;

  uint8_t bytes[max_insn];
  uint32_t n = read_linear(address, bytes, max_insn);
  screened_insn s = decoder_.screen({bytes, n}, generation_);
  switch (s.what) {
  case screened_insn::kind::defined:
    if (!lost_) insn_end_ = address + s.size;
    return jumps_to_itself({bytes, n});
  case screened_insn::kind::unknown:
    lost_ = true;
    return false;
  case screened_insn::kind::undefined:
    substitute(address);
    lost_ = false;
    insn_end_ = address + 2;
    return false;
  }
  return false;
}

void translation_screen::substitute(uint32_t linear) {
  static constexpr uint8_t ud2[] = {0x0F, 0x0B};
  saved_count_ = 0;
  for (uint32_t k = 0; k < 2; ++k) {
    auto p = physical(linear + k);
    if (!p || !memory_.contains(*p, 1)) break; // the translator cannot read on either
    saved_at_[k] = *p;
    auto b = memory_.bytes(*p, 1);
    saved_[k] = b[0];
    b[0] = ud2[k];
    ++saved_count_;
  }
  linear_ = linear;
  if (saved_count_) {
    substituted_ = true;
    ++rejected_;
  }
}

void translation_screen::restore() {
  substituted_ = false;
  for (uint32_t k = 0; k < saved_count_; ++k) memory_.bytes(saved_at_[k], 1)[0] = saved_[k];
  saved_count_ = 0;
}

} // namespace tovrask
