// lmm_add_free: declare a range free, cut at region borders, ignoring what lies in no region.
#include "lmm/lmm.h"
#include "output/assert.h"

extern "C" void lmm_add_free(struct lmm* lmm, vm_offset_t block, uint32_t size) {
  vm_offset_t min = block;
  vm_offset_t max = block + size; // modulo 2^32: a wrap shows as max below min
  assert(max >= min);

  // Shrink inward to whole granules. Rounding min up must not wrap past the
  // last address, so it is done exactly.
  uint64_t first = ((uint64_t)min + ALIGN_MASK) & ~(uint64_t)ALIGN_MASK;
  max &= ~ALIGN_MASK;
  if (max <= first) return; // no whole granule
  min = (vm_offset_t)first;

  for (lmm_reg* reg = lmm->region_list; reg != nullptr; reg = reg->next) {
    assert(reg->min < reg->max);
    assert((reg->min & ALIGN_MASK) == 0);
    assert((reg->max & ALIGN_MASK) == 0);
    if (max <= reg->min || min >= reg->max) continue;
    vm_offset_t new_min = min > reg->min ? min : reg->min;
    vm_offset_t new_max = max < reg->max ? max : reg->max;
    assert(new_max > new_min);
    lmm_free(lmm, (void*)new_min, new_max - new_min);
  }
}
