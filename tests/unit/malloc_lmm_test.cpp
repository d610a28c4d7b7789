// _malloc over the real allocator: the size prefix, the bytes taken, failure, and the guard.
#include <gtest/gtest.h>

#include <vector>

#include "malloc/malloc_lmm.h"
#include "support/seams.h"
#include "support/arena.h"

namespace {

using arena::at;
using arena::free_list;
using arena::span;

const char* const NESTED =
    "A _malloc()-related function has been called while another one is already running!";

vm_offset_t addr(void* p) { return static_cast<vm_offset_t>(reinterpret_cast<uintptr_t>(p)); }

uint32_t prefix_of(void* p) { return *reinterpret_cast<uint32_t*>(static_cast<char*>(p) - 4); }

// malloc_lmm with one region [0x1000, 0x9000) of the arena, free from 0x1000
// to 0x2000 unless a test says otherwise.
class MallocLmm : public ::testing::Test {
 protected:
  void SetUp() override {
    seam::reset();
    arena::fresh();
    malloc_lmm_in_use = 0;
    lmm_reset(&malloc_lmm);
    lmm_add_region(&malloc_lmm, &reg_, at(0x1000), 0x8000, 0, 0);
    lmm_add_free(&malloc_lmm, at(0x1000), 0x1000);
  }
  lmm_reg reg_ = {};
};

TEST_F(MallocLmm, PrefixHoldsTheRequestAndTheAllocatorRoundsIt) {
  struct row {
    uint32_t size;
    uint32_t prefix;
    uint32_t taken;
  };
  const row rows[] = {
      {10, 14, 16}, {4, 8, 8}, {5, 9, 16}, {0, 4, 8}, {12, 16, 16}, {13, 17, 24}, {0xFFC, 0x1000, 0x1000},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << "size " << r.size);
    SetUp();
    void* p = _malloc(r.size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(addr(p), at(0x1000) + 4);
    EXPECT_EQ(prefix_of(p), r.prefix);
    EXPECT_EQ(reg_.free, 0x1000 - r.taken);
    EXPECT_EQ(malloc_lmm_in_use, 0u);
  }
}

TEST_F(MallocLmm, CallsInARowEachLie4BytesPastAGranule) {
  void* a = _malloc(10);
  void* b = _malloc(3);
  void* c = _malloc(0);
  EXPECT_EQ(addr(a), at(0x1004));
  EXPECT_EQ(addr(b), at(0x1014));
  EXPECT_EQ(addr(c), at(0x101C));
  EXPECT_EQ(prefix_of(b), 7u);
  EXPECT_EQ(free_list(reg_), (std::vector<span>{{at(0x1020), at(0x2000)}}));
  EXPECT_EQ(malloc_lmm_in_use, 0u);
}

TEST_F(MallocLmm, FailureLeavesTheGuardOpenForASmallerRequest) {
  EXPECT_EQ(_malloc(0x1000), nullptr); // 0x1004 bytes: more than the block holds
  EXPECT_EQ(malloc_lmm_in_use, 0u);
  EXPECT_EQ(reg_.free, 0x1000u);
  EXPECT_EQ(_malloc(0xFFFFFFFB), nullptr); // 0xFFFFFFFF: beyond every block
  EXPECT_EQ(malloc_lmm_in_use, 0u);
  void* p = _malloc(0xFFC);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(prefix_of(p), 0x1000u);
}

// Requests whose prefixed length does not fit in 32 bits are refused before
// the guard and the allocator: neither a raised flag nor a damaged
// allocator is noticed.
TEST_F(MallocLmm, OversizedRequestTouchesNothing) {
  const uint32_t sizes[] = {0xFFFFFFFC, 0xFFFFFFFE, 0xFFFFFFFF};
  reg_.nodes->size = 0xFFC; // any walk of the free list would stop the machine
  malloc_lmm_in_use = 1;
  for (uint32_t size : sizes) {
    std::optional<std::string> stop;
    void* p = reinterpret_cast<void*>(1);
    stop = seam::catch_panic([&] { p = _malloc(size); });
    EXPECT_EQ(stop, std::nullopt) << std::hex << size;
    EXPECT_EQ(p, nullptr) << std::hex << size;
    EXPECT_EQ(malloc_lmm_in_use, 1u);
  }
}

TEST_F(MallocLmm, CallWhileAnotherIsInsideTheGuardStopsTheMachine) {
  malloc_lmm_in_use = 1; // as if a first call were inside lmm_alloc
  EXPECT_EQ(seam::catch_panic([] { _malloc(8); }), NESTED);
  EXPECT_EQ(reg_.free, 0x1000u); // nothing allocated
}

} // namespace
