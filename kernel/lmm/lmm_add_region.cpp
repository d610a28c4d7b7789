// lmm_add_region: register a region, without free memory, in priority order.
#include "lmm/lmm.h"
#include "output/assert.h"

extern "C" void lmm_add_region(struct lmm* lmm, lmm_reg* reg, vm_offset_t start, uint32_t size,
                               uint32_t flags, uint32_t priority) {
  // Exact arithmetic: a range whose end passes the last address is cut
  // there, so the region ends at the last granule boundary, 0xFFFFFFF8.
  uint64_t end = (uint64_t)start + size;
  if (end > 0xFFFFFFFFu) end = 0xFFFFFFFFu;
  uint64_t min = ((uint64_t)start + ALIGN_MASK) & ~(uint64_t)ALIGN_MASK;
  uint64_t max = end & ~(uint64_t)ALIGN_MASK;
  if (max <= min) return; // not one whole granule: ignored, record untouched

  reg->nodes = nullptr;
  reg->min = (vm_offset_t)min;
  reg->max = (vm_offset_t)max;
  reg->flags = flags;
  reg->priority = priority;
  reg->free = 0;

  // Descending priority; among equals the larger region first, and a new
  // region ahead of its equal-sized twins. The walk goes on past the
  // insertion point to the end of the list: overlap with any region, and a
  // record that is linked already, are caught wherever they lie.
  lmm_reg** link = &lmm->region_list;
  lmm_reg** insert_at = nullptr;
  for (lmm_reg* r = *link; r != nullptr; link = &r->next, r = *link) {
    assert(r != reg);
    if (insert_at == nullptr &&
        (r->priority < priority ||
         (r->priority == priority && r->max - r->min <= reg->max - reg->min)))
      insert_at = link;
    assert((reg->max <= r->min) || (reg->min >= r->max));
  }
  if (insert_at == nullptr) insert_at = link;
  reg->next = *insert_at;
  *insert_at = reg;
}
