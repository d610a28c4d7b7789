// Cost of lmm_alloc + lmm_free and of lmm_find_free as a region's free list grows.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "bench.h"
#include "lmm/lmm.h"
#include "support/arena.h"

namespace {

using arena::at;

void* ptr(vm_offset_t address) { return reinterpret_cast<void*>(static_cast<uintptr_t>(address)); }

constexpr uint32_t STRIDE = 16; // an 8-byte free node, then an 8-byte gap
constexpr uint32_t LAST_SIZE = 64;

struct lmm allocator = {};
lmm_reg region = {};

// One region holding `nodes` free blocks that never touch: single granules
// at a 16-byte stride, then a last, larger block that only a request of
// LAST_SIZE bytes fits.
vm_offset_t build(int nodes) {
  arena::fresh();
  lmm_reset(&allocator);
  lmm_add_region(&allocator, &region, at(0), 0x100000, 0, 0);
  for (int i = 0; i < nodes - 1; ++i) lmm_add_free(&allocator, at(STRIDE * (i + 1)), 8);
  vm_offset_t last = at(STRIDE * static_cast<uint32_t>(nodes));
  lmm_add_free(&allocator, last, LAST_SIZE);
  return last;
}

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "lmm_bench: %s\n", what);
  std::exit(1);
}

} // namespace

int main() {
  const int sizes[] = {10, 100, 1000, 10000};
  std::printf("free nodes | alloc+free, first node | alloc+free, last node | "
              "find_free, first node | find_free, last node   (ns per call)\n");
  for (int nodes : sizes) {
    vm_offset_t last = build(nodes);
    vm_offset_t first = at(STRIDE);
    int batch = std::max(100, 1000000 / nodes);

    // The first node fits exactly: taken whole, given back at the head.
    double head = bench::ns_per_call(
        [&] {
          void* p = lmm_alloc(&allocator, 8, 0);
          bench::keep(p);
          lmm_free(&allocator, p, 8);
        },
        batch);
    // Only the last node fits: both walks pass every other node.
    double tail = bench::ns_per_call(
        [&] {
          void* p = lmm_alloc(&allocator, LAST_SIZE, 0);
          bench::keep(p);
          lmm_free(&allocator, p, LAST_SIZE);
        },
        batch);
    vm_offset_t found = 0;
    uint32_t found_size = 0, found_flags = 0;
    double find_head = bench::ns_per_call(
        [&] {
          found = first;
          lmm_find_free(&allocator, &found, &found_size, &found_flags);
          bench::keep(found);
        },
        batch);
    require(found == first && found_size == 8, "lmm_find_free missed the first node");
    double find_tail = bench::ns_per_call(
        [&] {
          found = last;
          lmm_find_free(&allocator, &found, &found_size, &found_flags);
          bench::keep(found);
        },
        batch);
    require(found == last && found_size == LAST_SIZE, "lmm_find_free missed the last node");

    // The measured calls must have taken the intended blocks and left the
    // list as it was built.
    require(lmm_alloc(&allocator, 8, 0) == ptr(first), "lmm_alloc did not take the first node");
    require(lmm_alloc(&allocator, LAST_SIZE, 0) == ptr(last), "lmm_alloc did not take the last node");
    require(region.free == static_cast<uint32_t>(nodes - 2) * 8, "free count drifted");

    std::printf("%10d | %22.1f | %21.1f | %21.1f | %20.1f\n", nodes, head, tail, find_head,
                find_tail);
  }
  return 0;
}
