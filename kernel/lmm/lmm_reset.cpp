// lmm_reset: forget every region and all free memory of an allocator.
#include "lmm/lmm.h"

extern "C" void lmm_reset(struct lmm* lmm) {
  // The region records and the free memory are not touched: whatever the
  // allocator held is simply forgotten.
  lmm->region_list = nullptr;
}
