// lmm_free: put a block on its region's free list, merging with the free blocks it touches.
#include "lmm/lmm.h"
#include "lmm/lmm_checks.h"

extern "C" void lmm_free(struct lmm* lmm, void* block, uint32_t size) {
  assert(lmm != 0);
  assert(block != 0);
  assert(size > 0);

  // Grow outward to the whole granules that cover the block. Done exactly:
  // a length that would wrap saturates, and no region can take it.
  free_node* node = (free_node*)((vm_offset_t)block & ~ALIGN_MASK);
  uint64_t covered =
      ((uint64_t)size + ((vm_offset_t)block & ALIGN_MASK) + ALIGN_MASK) & ~(uint64_t)ALIGN_MASK;
  size = covered > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)covered;
  // A block inside the first granule would become a free node at address 0,
  // which the allocation operations could not tell from "no block".
  assert(node != 0);

  // Only the start of the block chooses the region.
  lmm_reg* reg = lmm->region_list;
  for (;; reg = reg->next) {
    assert(reg != 0);
    LMM_CHECK_REGION_NODES(reg);
    if (reg->min <= (vm_offset_t)node && (vm_offset_t)node < reg->max) break;
  }

  // The count saturates rather than wraps, so an oversized block fails the
  // check instead of slipping through it.
  uint64_t total = (uint64_t)reg->free + size;
  reg->free = total > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)total;
  LMM_CHECK_REGION_FREE(reg);
  // The whole block must lie in the region; this also keeps node + size
  // below 2^32 for the comparisons that follow.
  assert(size <= reg->max - (vm_offset_t)node);

  free_node* prevnode = nullptr;
  free_node* nextnode = reg->nodes;
  while (nextnode != nullptr && nextnode < node) {
    prevnode = nextnode;
    nextnode = nextnode->next;
  }
  bool joins_next = nextnode != nullptr && (vm_offset_t)node + size >= (vm_offset_t)nextnode;

  if (prevnode != nullptr && (vm_offset_t)prevnode + prevnode->size >= (vm_offset_t)node) {
    // Touches the preceding free block: that one grows, no header is written.
    assert((vm_offset_t)prevnode + prevnode->size == (vm_offset_t)node);
    if (joins_next) {
      assert((vm_offset_t)node + size == (vm_offset_t)nextnode);
      prevnode->size += size + nextnode->size;
      prevnode->next = nextnode->next;
    } else {
      prevnode->size += size;
    }
    return;
  }

  if (joins_next) {
    assert((vm_offset_t)node + size == (vm_offset_t)nextnode);
    node->size = size + nextnode->size;
    node->next = nextnode->next;
  } else {
    node->size = size;
    node->next = nextnode;
  }
  if (prevnode != nullptr)
    prevnode->next = node;
  else
    reg->nodes = node;
}
