// lmm_alloc: first-fit allocation from the low end of the first large enough free block.
#include "lmm/lmm.h"
#include "lmm/lmm_checks.h"

extern "C" void* lmm_alloc(struct lmm* lmm, uint32_t size, uint32_t flags) {
  assert(lmm != 0);
  assert(size > 0);
  // Rounding up must not wrap: nothing above the last granule can be free.
  if (size > 0xFFFFFFF8u) return 0;
  size = (size + ALIGN_MASK) & ~ALIGN_MASK;

  for (lmm_reg* reg = lmm->region_list; reg != nullptr; reg = reg->next) {
    LMM_CHECK_REGION(reg);
    if ((reg->flags & flags) != flags) continue;
    for (free_node** link = &reg->nodes; *link != nullptr; link = &(*link)->next) {
      free_node* node = *link;
      LMM_CHECK_NODE(reg, node);
      if (node->size < size) continue;
      if (node->size > size) {
        free_node* rest = (free_node*)((vm_offset_t)node + size);
        rest->next = node->next;
        rest->size = node->size - size;
        *link = rest;
      } else {
        *link = node->next;
      }
      assert(reg->free >= size);
      reg->free -= size;
      return node;
    }
  }
  return 0;
}
