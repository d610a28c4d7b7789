// The region-list physical memory allocator.
#pragma once

#include <stddef.h>

#include "lib/types.h"

// The allocator's granule: every bound, block and size is a multiple of 8.
#define ALIGN_MASK 7u

// Region property bits; the allocator gives them no meaning of its own.
#define LMM_BELOW_1MB 0x1u
#define LMM_BELOW_16MB 0x2u

// Header of a free block, stored in the block's own first 8 bytes.
struct free_node {
  free_node* next;  // next free block of the region, at a higher address
  vm_offset_t size; // bytes, header included; a multiple of 8
};

// A region record, owned by the caller and linked while registered.
struct lmm_reg {
  lmm_reg* next;     // next region, in descending priority
  free_node* nodes;  // lowest free block, or null
  vm_offset_t min;   // first address
  vm_offset_t max;   // address just past the region
  uint32_t flags;    // LMM_* bits that hold for every byte
  uint32_t priority; // compared unsigned: -1 ranks above 0
  vm_offset_t free;  // sum of the sizes of the free blocks
};

struct lmm {
  lmm_reg* region_list;
};

static_assert(sizeof(free_node) == 8 && ALIGN_MASK + 1 == sizeof(free_node));
static_assert(offsetof(free_node, next) == 0 && offsetof(free_node, size) == 4);
static_assert(sizeof(lmm_reg) == 28);
static_assert(offsetof(lmm_reg, next) == 0 && offsetof(lmm_reg, nodes) == 4 &&
              offsetof(lmm_reg, min) == 8 && offsetof(lmm_reg, max) == 12 &&
              offsetof(lmm_reg, flags) == 16 && offsetof(lmm_reg, priority) == 20 &&
              offsetof(lmm_reg, free) == 24);
static_assert(sizeof(lmm) == 4);

extern "C" {
void lmm_reset(struct lmm* lmm);
void lmm_add_region(struct lmm* lmm, lmm_reg* reg, vm_offset_t start, uint32_t size,
                    uint32_t flags, uint32_t priority);
void lmm_add_free(struct lmm* lmm, vm_offset_t block, uint32_t size);
void lmm_free(struct lmm* lmm, void* block, uint32_t size);
void* lmm_alloc(struct lmm* lmm, uint32_t size, uint32_t flags);
void* lmm_alloc_gen(struct lmm* lmm, uint32_t size, uint32_t flags, int32_t match_bits,
                    vm_offset_t match_value, vm_offset_t window_min, uint32_t window_size);
void lmm_find_free(struct lmm* lmm, vm_offset_t* addr, uint32_t* found_size,
                   uint32_t* found_flags);
void lmm_remove_free(struct lmm* lmm, vm_offset_t block, uint32_t size);
}
