// lmm_remove_free: reserve an address range by carving out whatever of it is free.
#include "lmm/lmm.h"
#include "output/assert.h"

extern "C" void lmm_remove_free(struct lmm* lmm, vm_offset_t block, uint32_t size) {
  vm_offset_t rstart = block;
  vm_offset_t rend = block + size; // modulo 2^32: a wrap shows as rend below rstart
  assert(rend > rstart);

  // A block between granule boundaries still reserves its first granule
  // whole: the search starts at the boundary below it.
  block &= ~ALIGN_MASK;
  rstart = block;

  while (rstart < rend) {
    uint32_t found_size;
    uint32_t found_flags;
    lmm_find_free(lmm, &rstart, &found_size, &found_flags);
    assert(rstart >= (vm_offset_t)block);
    if (found_size == 0 || rstart >= rend) break;
    if ((uint64_t)rstart + found_size > rend) found_size = rend - rstart;
    // Exactly that piece: no alignment, the piece itself as the window, and
    // the piece's own region flags so that its region serves it.
    void* ptr = lmm_alloc_gen(lmm, found_size, found_flags, 0, 0, rstart, found_size);
    assert((vm_offset_t)ptr == rstart);
  }
}
