// lmm_find_free: the lowest free address at or above a given one, in the whole allocator.
#include "lmm/lmm.h"
#include "output/assert.h"

extern "C" void lmm_find_free(struct lmm* lmm, vm_offset_t* addr, uint32_t* found_size,
                              uint32_t* found_flags) {
  vm_offset_t best = 0xFFFFFFFFu;
  uint32_t best_size = 0;
  uint32_t best_flags = 0;

  // Above the last granule boundary nothing can be free.
  if (*addr <= 0xFFFFFFF8u) {
    vm_offset_t a = (*addr + ALIGN_MASK) & ~ALIGN_MASK;
    // Regions come in priority order, not address order: only a strictly
    // lower address replaces the best answer so far.
    for (lmm_reg* reg = lmm->region_list; reg != nullptr; reg = reg->next) {
      if (reg->nodes == nullptr || a >= reg->max || best < reg->min) continue;
      for (free_node* node = reg->nodes; node != nullptr; node = node->next) {
        assert((vm_offset_t)node >= reg->min);
        assert((vm_offset_t)node < reg->max);
        if ((vm_offset_t)node >= best) break;
        uint64_t end = (uint64_t)(vm_offset_t)node + node->size;
        if (a < end) {
          if (a < (vm_offset_t)node) {
            best = (vm_offset_t)node;
            best_size = node->size;
          } else {
            best = a;
            best_size = (uint32_t)(end - a);
          }
          best_flags = reg->flags;
          break;
        }
      }
    }
  }

  *addr = best;
  *found_size = best_size;
  *found_flags = best_flags;
}
