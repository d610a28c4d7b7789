// Consistency checks that several allocator operations make on regions and nodes.
#pragma once

#include "lmm/lmm.h"
#include "output/assert.h"

// Macros rather than functions: a failed check must name the file and line of
// the operation that made it, and __FILE__ and __LINE__ expand where a macro
// is used. The parameters are named like the variables at every use, so the
// expression text comes out exactly as written here.

// A region's first node lies inside it, and it never counts more free bytes
// than it holds.
#define LMM_CHECK_REGION_NODES(reg) \
  assert((reg->nodes == 0 && reg->free == 0) || ((vm_offset_t)reg->nodes >= reg->min))
#define LMM_CHECK_REGION_FREE(reg) assert(reg->free <= reg->max - reg->min)

// What the allocation operations check on each region they visit.
#define LMM_CHECK_REGION(reg) (LMM_CHECK_REGION_NODES(reg), LMM_CHECK_REGION_FREE(reg))

// What the allocation operations check on each free node they visit, before
// they look at its size.
#define LMM_CHECK_NODE(reg, node)                                   \
  (assert(((vm_offset_t)node & ALIGN_MASK) == 0),                   \
   assert(((vm_offset_t)node->size & ALIGN_MASK) == 0),             \
   assert((node->next == 0) || (node->next > node)),                \
   assert((vm_offset_t)node < reg->max))
