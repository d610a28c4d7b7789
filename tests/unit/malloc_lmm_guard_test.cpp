// _malloc's guard seen from inside: a stand-in lmm_alloc re-enters _malloc or clears the flag.
#include <gtest/gtest.h>

#include <functional>

#include "malloc/malloc_lmm.h"
#include "support/seams.h"
#include "support/arena.h"

namespace {

constexpr unsigned LINE_AFFIRM = 22; // malloc/malloc_lmm.cpp: affirm(malloc_lmm_in_use)

struct call {
  struct lmm* lmm;
  uint32_t size;
  uint32_t flags;
  uint32_t flag_inside;
};
std::vector<call> calls;
std::function<void()> inside; // what happens while _malloc waits in lmm_alloc
alignas(8) unsigned char block[64];

} // namespace

// Replaces the archive's lmm_alloc for this test program.
extern "C" void* lmm_alloc(struct lmm* lmm, uint32_t size, uint32_t flags) {
  calls.push_back({lmm, size, flags, malloc_lmm_in_use});
  if (inside) inside();
  return block;
}

namespace {

class MallocGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    seam::reset();
    calls.clear();
    inside = nullptr;
    malloc_lmm_in_use = 0;
  }
};

TEST_F(MallocGuard, AsksMallocLmmForThePrefixedLengthWithTheGuardRaised) {
  void* p = _malloc(10);
  EXPECT_EQ(p, block + 4);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].lmm, &malloc_lmm);
  EXPECT_EQ(calls[0].size, 14u);
  EXPECT_EQ(calls[0].flags, 0u);
  EXPECT_EQ(calls[0].flag_inside, 1u);
  EXPECT_EQ(malloc_lmm_in_use, 0u);
}

TEST_F(MallocGuard, NestedCallStopsTheMachine) {
  inside = [] { _malloc(8); };
  EXPECT_EQ(seam::catch_panic([] { _malloc(16); }),
            "A _malloc()-related function has been called while another one is already running!");
  EXPECT_EQ(calls.size(), 1u); // the nested call never reached the allocator
}

TEST_F(MallocGuard, FlagClearedBehindItsBackFailsTheAffirmation) {
  inside = [] { malloc_lmm_in_use = 0; };
  EXPECT_EQ(seam::catch_panic([] { _malloc(16); }),
            "malloc/malloc_lmm.cpp:" + std::to_string(LINE_AFFIRM) +
                ": failed affirmation `malloc_lmm_in_use'");
}

} // namespace
