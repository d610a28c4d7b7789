// lmm_remove_free: reserving a range takes every free byte in it, and nothing outside.
#include <gtest/gtest.h>

#include <vector>

#include "lmm/lmm.h"
#include "support/seams.h"
#include "support/arena.h"
#include "support/lmm_fixture.h"

namespace {

using arena::at;
using arena::failed_assertion;
using arena::free_list;
using arena::span;

// Line of that assertion in lmm/lmm_remove_free.cpp. It is part of the expected panic text, so
// moving the assertion there means changing this number too.
constexpr unsigned LINE_EMPTY = 8; // "rend > rstart"

class LmmRemoveFree : public arena_lmm_test {
 protected:
  lmm_reg reg_ = {}, other_ = {};
};

TEST_F(LmmRemoveFree, TakesTheFreePartsOfTheRange) {
  // Each row frees blocks, reserves [block, block + size) and lists what must stay free. In the
  // first row the range is [0x1800, 0x5800): it cuts the tail off the first block, swallows the
  // second and takes the head of the third. Ends round outward to 8-byte granules, so 0x2003 +
  // 0x10 = 0x2013 takes [0x2000, 0x2018).
  struct row {
    const char* what;
    std::vector<span> blocks;
    vm_offset_t block;
    uint32_t size;
    std::vector<span> left;
  };
  // One region [0x1000, 0x9000).
  const row rows[] = {
      {"two blocks with allocated memory between them",
       {{at(0x1000), at(0x2000)}, {at(0x3000), at(0x4000)}, {at(0x5000), at(0x6000)}},
       at(0x1800), 0x4000,
       {{at(0x1000), at(0x1800)}, {at(0x5800), at(0x6000)}}},
      {"a few bytes reserve a granule", {{at(0x1000), at(0x3000)}}, at(0x2000), 3,
       {{at(0x1000), at(0x2000)}, {at(0x2008), at(0x3000)}}},
      {"no free memory in the range", {{at(0x1000), at(0x2000)}, {at(0x3000), at(0x4000)}},
       at(0x2000), 0x1000, {{at(0x1000), at(0x2000)}, {at(0x3000), at(0x4000)}}},
      {"a whole block and more", {{at(0x3000), at(0x4000)}}, at(0x2000), 0x3000, {}},
      {"beyond the region", {{at(0x8000), at(0x9000)}}, at(0x8800), 0x10000,
       {{at(0x8000), at(0x8800)}}},
      // A block between granules still reserves its whole first granule.
      {"unaligned block inside a granule", {{at(0x1000), at(0x3000)}}, at(0x2004), 4,
       {{at(0x1000), at(0x2000)}, {at(0x2008), at(0x3000)}}},
      {"unaligned block over three granules", {{at(0x1000), at(0x3000)}}, at(0x2003), 0x10,
       {{at(0x1000), at(0x2000)}, {at(0x2018), at(0x3000)}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // gtest runs SetUp once per test, not per row; without this call a row would start on what the
    // one before left behind.
    SetUp();
    lmm_add_region(&lmm_, &reg_, at(0x1000), 0x8000, 0, 0);
    for (const span& s : r.blocks) lmm_add_free(&lmm_, s.start, s.end - s.start);
    lmm_remove_free(&lmm_, r.block, r.size);
    EXPECT_EQ(free_list(reg_), r.left);
    // The region's free counter must agree with its list: 0x800 + 0x800 = 0x1000 in the first row,
    // 0 where nothing is left.
    uint32_t sum = 0;
    for (const span& s : r.left) sum += s.end - s.start;
    EXPECT_EQ(reg_.free, sum);
  }
}

TEST_F(LmmRemoveFree, TakesFromEachRegionWithItsOwnFlags) {
  lmm_add_region(&lmm_, &reg_, at(0x1000), 0x1000, LMM_BELOW_1MB, 1);
  lmm_add_region(&lmm_, &other_, at(0x2000), 0x1000, LMM_BELOW_16MB, 5);
  lmm_add_free(&lmm_, at(0x1000), 0x2000);
  // The free call covered both regions, [0x1000, 0x3000). This range, [0x1800, 0x2800), crosses
  // their border at 0x2000 and must take 0x800 bytes from each.
  lmm_remove_free(&lmm_, at(0x1800), 0x1000);
  EXPECT_EQ(free_list(reg_), (std::vector<span>{{at(0x1000), at(0x1800)}}));
  EXPECT_EQ(free_list(other_), (std::vector<span>{{at(0x2800), at(0x3000)}}));
  EXPECT_EQ(reg_.free, 0x800u);
  EXPECT_EQ(other_.free, 0x800u);
}

// Host start-up's two reservations over the host picture placed in the
// arena: everything below "1 MiB" and from "16 MiB" to the top region's end.
TEST_F(LmmRemoveFree, HostReservationsLeaveOnlyTheMiddleRegion) {
  lmm_reg low{}, mid{}, high{};
  lmm_add_region(&lmm_, &low, at(0), 0x100000, LMM_BELOW_1MB | LMM_BELOW_16MB, 0xFFFFFFFE);
  lmm_add_region(&lmm_, &mid, at(0x100000), 0xF00000, LMM_BELOW_16MB, 0xFFFFFFFF);
  const vm_offset_t top = at(0x1000000);
  // The size is 2^32 - top, written so that no step overflows 32 bits. The region's end would be
  // 2^32 itself, so max is expected at the last granule boundary below it.
  lmm_add_region(&lmm_, &high, top, 0xFFFFFFFF - top + 1, 0, 0);
  ASSERT_EQ(high.max, 0xFFFFFFF8u);
  lmm_add_free(&lmm_, at(0x1000), 0x9F000);
  lmm_add_free(&lmm_, at(0x11F2C8), 0x80000);
  // Crosses into the top region: the first 0x1000 bytes lie in mid and survive, the other 0x10000
  // lie in high and are reserved below.
  lmm_add_free(&lmm_, at(0xFFF000), 0x11000);
  lmm_add_free(&lmm_, at(0x1100000), 0x100);

  lmm_remove_free(&lmm_, at(0), 0x100000);
  lmm_remove_free(&lmm_, top, 0xFFFFFFF8 - top);

  EXPECT_EQ(free_list(low), std::vector<span>{});
  EXPECT_EQ(free_list(high), std::vector<span>{});
  EXPECT_EQ(low.free, 0u);
  EXPECT_EQ(high.free, 0u);
  EXPECT_EQ(free_list(mid),
            (std::vector<span>{{at(0x11F2C8), at(0x19F2C8)}, {at(0xFFF000), at(0x1000000)}}));
}

TEST_F(LmmRemoveFree, EmptyOrWrappingRangeStopsTheMachine) {
  lmm_add_region(&lmm_, &reg_, at(0x1000), 0x8000, 0, 0);
  lmm_add_free(&lmm_, at(0x1000), 0x8000);
  struct row {
    vm_offset_t block;
    uint32_t size;
  };
  // In 32 bits 0xFFFFF000 + 0x2000 wraps to 0x1000 and 0x1000000 + 0xFF000000 to 0, both below
  // their start.
  const row rows[] = {
      {at(0x2000), 0},
      // Unaligned, size 0: still empty, although the search would start lower.
      {at(0x2004), 0},
      {0xFFFFF000, 0x2000},
      {0x1000000, 0xFF000000},
  };
  // The rows share one allocator: the assertion has to fire before any block is touched, which the
  // list check after the loop confirms.
  for (const row& r : rows)
    EXPECT_EQ(seam::catch_panic([&] { lmm_remove_free(&lmm_, r.block, r.size); }),
              failed_assertion("lmm/lmm_remove_free.cpp", LINE_EMPTY, "rend > rstart"))
        << std::hex << r.block << " + " << r.size;
  EXPECT_EQ(free_list(reg_), (std::vector<span>{{at(0x1000), at(0x9000)}}));
}

} // namespace
