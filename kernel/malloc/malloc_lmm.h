// The kernel's general memory request over its one allocator instance.
#pragma once

#include "lmm/lmm.h"

extern "C" {
extern struct lmm malloc_lmm;
extern uint32_t malloc_lmm_in_use;

void* _malloc(uint32_t size);
}
