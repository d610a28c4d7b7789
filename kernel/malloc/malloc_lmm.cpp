// _malloc: size-prefixed memory from malloc_lmm, guarded against nested calls.
#include "malloc/malloc_lmm.h"

#include "output/assert.h"
#include "output/panic.h"

extern "C" {

// Both in zero-initialised storage; start-up fills malloc_lmm before use.
constinit struct lmm malloc_lmm = {};
constinit uint32_t malloc_lmm_in_use = 0;

void* _malloc(uint32_t size) {
  // The prefix holds the request's length including itself.
  if (size > 0xFFFFFFFFu - sizeof(uint32_t)) return nullptr;
  uint32_t total = size + sizeof(uint32_t);

  if (malloc_lmm_in_use != 0)
    panic("A _malloc()-related function has been called while another one is already running!");
  malloc_lmm_in_use = 1;
  void* block = lmm_alloc(&malloc_lmm, total, 0);
  affirm(malloc_lmm_in_use);
  malloc_lmm_in_use = 0;

  if (block == nullptr) return nullptr;
  *(uint32_t*)block = total;
  return (char*)block + sizeof(uint32_t);
}

} // extern "C"
