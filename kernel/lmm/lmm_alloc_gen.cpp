// lmm_alloc_gen: allocation with prescribed low address bits, confined to an address window.
#include "lmm/lmm.h"
#include "lmm/lmm_checks.h"

namespace {

// The smallest address at or above addr whose low `bits` bits equal those of
// value: a differing bit is set by adding its weight, which carries upward.
// The result may pass 0xFFFFFFFF, meaning there is no such address.
uint64_t match_low_bits(uint64_t addr, int32_t bits, vm_offset_t value) {
  if (bits > 32) bits = 32;
  for (int32_t i = 0; i < bits; ++i) {
    uint64_t bit = (uint64_t)1 << i;
    if ((addr & bit) != (value & bit)) addr += bit;
  }
  return addr;
}

} // namespace

extern "C" void* lmm_alloc_gen(struct lmm* lmm, uint32_t size, uint32_t flags, int32_t match_bits,
                               vm_offset_t match_value, vm_offset_t window_min,
                               uint32_t window_size) {
  // Sums here are exact: one that passes 0xFFFFFFFF lies beyond every bound.
  uint64_t window_end = (uint64_t)window_min + window_size;
  assert(lmm != 0);
  assert(size > 0);

  for (lmm_reg* reg = lmm->region_list; reg != nullptr; reg = reg->next) {
    LMM_CHECK_REGION(reg);
    if ((reg->flags & flags) != flags) continue;
    if (window_end <= reg->min || window_min >= reg->max) continue;
    for (free_node** link = &reg->nodes; *link != nullptr; link = &(*link)->next) {
      free_node* node = *link;
      LMM_CHECK_NODE(reg, node);
      if (node->size < size) continue;
      uint64_t addr = (vm_offset_t)node > window_min ? (vm_offset_t)node : window_min;
      addr = match_low_bits(addr, match_bits, match_value);
      if (addr > 0xFFFFFFFFu) continue;
      if (addr + size > (uint64_t)(vm_offset_t)node + node->size) continue;
      // Later nodes lie higher and cannot end inside the window either.
      if (addr + size > window_end) break;

      free_node* anode = (free_node*)((vm_offset_t)addr & ~ALIGN_MASK);
      assert(anode >= node);
      if (anode > node) {
        // The front part stays free as the old node; anode's place in the
        // list is now the old node's next field.
        vm_offset_t split_size = (vm_offset_t)anode - (vm_offset_t)node;
        assert((split_size & ALIGN_MASK) == 0);
        anode->next = node->next;
        anode->size = node->size - split_size;
        node->size = split_size;
        link = &node->next;
      }
      // The carved length: whole granules from anode to past the block. It
      // fits in anode, whose end is a granule boundary at or past addr + size.
      size = (uint32_t)((((addr & ALIGN_MASK) + size) + ALIGN_MASK) & ~(uint64_t)ALIGN_MASK);
      if (size < anode->size) {
        free_node* rest = (free_node*)((vm_offset_t)anode + size);
        rest->next = anode->next;
        rest->size = anode->size - size;
        *link = rest;
      } else {
        *link = anode->next;
      }
      assert(reg->free >= size);
      reg->free -= size;
      return (void*)(vm_offset_t)addr;
    }
  }
  return 0;
}
