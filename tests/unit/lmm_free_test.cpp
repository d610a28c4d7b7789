// lmm_free: granule rounding, merging with the neighbours, and the checks that catch a bad block.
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

const char* const FILE_NAME = "lmm/lmm_free.cpp";
// The LINE_ constants are the source lines of the assertions in lmm/lmm_free.cpp. A stop is
// compared by file, line and text, so moving or rewording an assertion there means changing its
// entry here.
constexpr unsigned LINE_LMM = 6;
constexpr unsigned LINE_BLOCK = 7;
constexpr unsigned LINE_SIZE = 8;
constexpr unsigned LINE_NODE_ZERO = 18;
constexpr unsigned LINE_NO_REGION = 23;
constexpr unsigned LINE_REGION_NODES = 24;
constexpr unsigned LINE_REGION_FREE = 32;
constexpr unsigned LINE_REGION_END = 35;
constexpr unsigned LINE_PREV_OVERLAP = 47;
// The same expression is asserted in two places, depending on whether the block also touches the
// one before it, so only the line number tells which path stopped.
constexpr unsigned LINE_NEXT_OVERLAP_AFTER_PREV = 49;
constexpr unsigned LINE_NEXT_OVERLAP = 59;

const char* const REGION_NODES =
    "(reg->nodes == 0 && reg->free == 0) || ((vm_offset_t)reg->nodes >= reg->min)";
const char* const PREV_OVERLAP = "(vm_offset_t)prevnode + prevnode->size == (vm_offset_t)node";
const char* const NEXT_OVERLAP = "(vm_offset_t)node + size == (vm_offset_t)nextnode";

void* ptr(vm_offset_t address) { return reinterpret_cast<void*>(static_cast<uintptr_t>(address)); }

// One region [0x1000, 0x9000) of the arena, with free blocks
// [0x2000, 0x3000) and [0x5000, 0x6000) unless a test says otherwise.
class LmmFree : public arena_lmm_test {
 protected:
  // The tables call this again before each row, so a row starts from one empty region and not from
  // what the row before it left.
  void SetUp() override {
    arena_lmm_test::SetUp();
    lmm_add_region(&lmm_, &reg_, at(0x1000), 0x8000, 0, 0);
  }
  // Leaves 0x2000 bytes free in two nodes, with a gap at [0x3000, 0x5000) and room on both outer
  // sides, so a block can touch either node, both or none.
  void with_two_blocks() {
    lmm_add_free(&lmm_, at(0x2000), 0x1000);
    lmm_add_free(&lmm_, at(0x5000), 0x1000);
  }
  lmm_reg reg_ = {};
};

TEST_F(LmmFree, MergesWithTheBlocksItTouches) {
  struct row {
    const char* what;
    vm_offset_t block;
    uint32_t size;
    std::vector<span> nodes;
    uint32_t free;
  };
  // The expected free count is 0x2000 plus the size after rounding, whether or not nodes merge.
  // For 0x10 bytes at 0x4003, the start rounds down to 0x4000 and the end 0x4013 up to 0x4018, so
  // 0x18 bytes are added and the count is 0x2018.
  const row rows[] = {
      {"apart from both", at(0x4000), 0x100,
       {{at(0x2000), at(0x3000)}, {at(0x4000), at(0x4100)}, {at(0x5000), at(0x6000)}}, 0x2100},
      {"touches the one before", at(0x3000), 0x100,
       {{at(0x2000), at(0x3100)}, {at(0x5000), at(0x6000)}}, 0x2100},
      {"touches the one after", at(0x4F00), 0x100,
       {{at(0x2000), at(0x3000)}, {at(0x4F00), at(0x6000)}}, 0x2100},
      {"fills the gap: three blocks become one", at(0x3000), 0x2000,
       {{at(0x2000), at(0x6000)}}, 0x4000},
      {"new first block, apart", at(0x1000), 0x8,
       {{at(0x1000), at(0x1008)}, {at(0x2000), at(0x3000)}, {at(0x5000), at(0x6000)}}, 0x2008},
      {"new first block, touching", at(0x1000), 0x1000,
       {{at(0x1000), at(0x3000)}, {at(0x5000), at(0x6000)}}, 0x3000},
      {"new last block, apart", at(0x6008), 0x2FF8,
       {{at(0x2000), at(0x3000)}, {at(0x5000), at(0x6000)}, {at(0x6008), at(0x9000)}}, 0x4FF8},
      {"new last block, touching", at(0x6000), 0x3000,
       {{at(0x2000), at(0x3000)}, {at(0x5000), at(0x9000)}}, 0x5000},
      {"rounds outward, then touches the one before", at(0x3004), 4,
       {{at(0x2000), at(0x3008)}, {at(0x5000), at(0x6000)}}, 0x2008},
      {"rounds outward, then touches the one after", at(0x4FF9), 1,
       {{at(0x2000), at(0x3000)}, {at(0x4FF8), at(0x6000)}}, 0x2008},
      {"rounds outward on both sides", at(0x4003), 0x10,
       {{at(0x2000), at(0x3000)}, {at(0x4000), at(0x4018)}, {at(0x5000), at(0x6000)}}, 0x2018},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    SetUp();
    with_two_blocks();
    lmm_free(&lmm_, ptr(r.block), r.size);
    EXPECT_EQ(free_list(reg_), r.nodes);
    EXPECT_EQ(reg_.free, r.free);
  }
}

TEST_F(LmmFree, GranuleOfAnUnalignedBlockIntoAnEmptyRegion) {
  lmm_free(&lmm_, ptr(at(0x2004)), 4);
  EXPECT_EQ(free_list(reg_), (std::vector<span>{{at(0x2000), at(0x2008)}}));
  EXPECT_EQ(reg_.free, 8u);
}

TEST_F(LmmFree, NeverMergesAcrossARegionBorder) {
  lmm_reg upper{};
  lmm_add_region(&lmm_, &upper, at(0x9000), 0x1000, 0, 0);
  // This block ends exactly where the next one begins, at 0x9000, which would merge inside a
  // single region. Each region has its own node list and free count, so they must remain two
  // nodes.
  lmm_free(&lmm_, ptr(at(0x8000)), 0x1000);
  lmm_free(&lmm_, ptr(at(0x9000)), 0x100);
  EXPECT_EQ(free_list(reg_), (std::vector<span>{{at(0x8000), at(0x9000)}}));
  EXPECT_EQ(free_list(upper), (std::vector<span>{{at(0x9000), at(0x9100)}}));
  EXPECT_EQ(upper.free, 0x100u);
}

TEST_F(LmmFree, BadBlockStopsTheMachine) {
  struct row {
    const char* what;
    bool null_lmm;
    vm_offset_t block;
    uint32_t size;
    unsigned line;
    const char* expression;
  };
  // Some rows break more than one rule, so the expected line also fixes the order of the checks.
  // Freeing 0x7000 at 0x6000 would raise the count to 0x9000, above the region's 0x8000, and stops
  // there although the block also runs past the end. Freeing 0x1008 at 0x8000 brings the count
  // only to 0x3008 and so gets as far as the check against the end. Address 4 is not 0 but rounds
  // down to 0, so it passes the block check and fails the node check.
  const row rows[] = {
      {"no allocator", true, at(0x4000), 8, LINE_LMM, "lmm != 0"},
      {"block at 0", false, 0, 8, LINE_BLOCK, "block != 0"},
      {"size 0", false, at(0x4000), 0, LINE_SIZE, "size > 0"},
      {"inside the first granule", false, 4, 4, LINE_NODE_ZERO, "node != 0"},
      {"below every region", false, at(0x800), 8, LINE_NO_REGION, "reg != 0"},
      {"above every region", false, at(0x9000), 8, LINE_NO_REGION, "reg != 0"},
      {"overlaps the end of the one before", false, at(0x2F00), 0x200, LINE_PREV_OVERLAP,
       PREV_OVERLAP},
      {"inside the one before", false, at(0x2800), 0x100, LINE_PREV_OVERLAP, PREV_OVERLAP},
      {"overlaps the start of the one after", false, at(0x4F00), 0x200, LINE_NEXT_OVERLAP,
       NEXT_OVERLAP},
      {"starts where the one after starts", false, at(0x5000), 8, LINE_NEXT_OVERLAP,
       NEXT_OVERLAP},
      {"touches the one before, overlaps the one after", false, at(0x3000), 0x2100,
       LINE_NEXT_OVERLAP_AFTER_PREV, NEXT_OVERLAP},
      {"reaches out of its region", false, at(0x8000), 0x1008, LINE_REGION_END,
       "size <= reg->max - (vm_offset_t)node"},
      {"more than the region holds", false, at(0x6000), 0x7000, LINE_REGION_FREE,
       "reg->free <= reg->max - reg->min"},
      {"a size that would wrap when rounded", false, at(0x6004), 0xFFFFFFFF, LINE_REGION_FREE,
       "reg->free <= reg->max - reg->min"},
  };
  for (const row& r : rows) {
    SetUp();
    with_two_blocks();
    auto stop = seam::catch_panic(
        [&] { lmm_free(r.null_lmm ? nullptr : &lmm_, ptr(r.block), r.size); });
    EXPECT_EQ(stop, failed_assertion(FILE_NAME, r.line, r.expression)) << r.what;
  }
}

TEST_F(LmmFree, FreeingFreeMemoryOfAFullRegionStopsTheMachine) {
  // The whole region becomes one free node, so 8 bytes more would count 0x8008 in a region of
  // 0x8000. The count is checked before the nodes are compared, which is why this is not reported
  // as an overlap.
  lmm_add_free(&lmm_, at(0x1000), 0x8000);
  EXPECT_EQ(seam::catch_panic([&] { lmm_free(&lmm_, ptr(at(0x4000)), 8); }),
            failed_assertion(FILE_NAME, LINE_REGION_FREE, "reg->free <= reg->max - reg->min"));
}

TEST_F(LmmFree, DamagedRegionOnTheWayStopsTheMachine) {
  struct row {
    const char* what;
    vm_offset_t nodes;
    uint32_t free;
  };
  // Both rows fail both halves of the condition. In the first, nodes is set but lies below the
  // region's start at 0x10000; in the second, nodes is 0 but the free count is not.
  const row rows[] = {
      {"first node below the region", at(0x800), 0x100},
      {"no node but a free count", 0, 0x100},
  };
  for (const row& r : rows) {
    SetUp();
    // The damaged region comes first in the list, so the walk checks it
    // even though the block lies in the region behind it.
    lmm_reg damaged{};
    lmm_add_region(&lmm_, &damaged, at(0x10000), 0x1000, 0, 9);
    damaged.nodes = static_cast<free_node*>(ptr(r.nodes));
    damaged.free = r.free;
    auto stop = seam::catch_panic([&] { lmm_free(&lmm_, ptr(at(0x4000)), 8); });
    EXPECT_EQ(stop, failed_assertion(FILE_NAME, LINE_REGION_NODES, REGION_NODES)) << r.what;
  }
}

} // namespace
