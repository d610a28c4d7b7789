// lmm_alloc_gen: prescribed low address bits with carries, address windows, and exact carving.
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

// Asks lmm_alloc_gen for blocks whose low address bits and address window are prescribed, then
// checks the address returned and the free blocks left behind. Within a region, a candidate
// address is the node's start or the window's start, raised until its low bits match; it must then
// fit both the node and the window. Regions are tried in list order, and what is carved out is the
// whole granules around the block. Damaged nodes and counts serve as tripwires that show how far
// the walk went. The constants must follow the assertions in lmm/lmm_alloc_gen.cpp.
const char* const FILE_NAME = "lmm/lmm_alloc_gen.cpp";
constexpr unsigned LINE_LMM = 26;
constexpr unsigned LINE_SIZE = 27;
constexpr unsigned LINE_REGION = 30;
constexpr unsigned LINE_NODE = 35;
constexpr unsigned LINE_FREE = 67;

constexpr uint32_t WHOLE = 0xFFFFFFFF; // window [0, 0xFFFFFFFF)

// A null pointer turns into 0, which is how the tests state that no block was found.
vm_offset_t addr(void* p) { return static_cast<vm_offset_t>(reinterpret_cast<uintptr_t>(p)); }

uint32_t total(const std::vector<span>& blocks) {
  uint32_t sum = 0;
  for (const span& s : blocks) sum += s.end - s.start;
  return sum;
}

class LmmAllocGen : public arena_lmm_test {
 protected:
  // A region [0x1000, 0x4000) of the arena holding the given free blocks.
  void region_with(const std::vector<span>& blocks) {
    // Run again for each set of blocks so that the list starts empty; lmm_add_region stops the
    // machine on a record that is still linked.
    SetUp();
    lmm_add_region(&lmm_, &reg_, at(0x1000), 0x3000, 0, 0);
    for (const span& s : blocks) lmm_add_free(&lmm_, s.start, s.end - s.start);
  }
  lmm_reg reg_ = {};
};

TEST_F(LmmAllocGen, PlacesTheBlockAndCarvesWholeGranulesAroundIt) {
  // Two blocks with a gap between them, so a candidate raised out of the first has a second one to
  // land in.
  const std::vector<span> two = {{at(0x1008), at(0x1100)}, {at(0x2000), at(0x3000)}};
  struct row {
    const char* what;
    std::vector<span> blocks;
    uint32_t size;
    // The number of low address bits that must equal those of value. With 12 bits and value 0, a
    // node at 0x1008 gives 0x2000; with value 0x800 it gives 0x1800, which is past the first
    // node's end at 0x1100, so the second node answers with 0x2800.
    int32_t bits;
    vm_offset_t value, window_min;
    uint32_t window_size;
    vm_offset_t result;
    // Blocks expected to remain. Eight bytes at 0x1001 end at 0x1009 and touch two granules, so
    // 0x10 bytes are taken and the rest starts at 0x1010. A refused request must leave the blocks
    // as they were.
    std::vector<span> left;
  };
  const row rows[] = {
      {"4 KiB boundary inside the node", {{at(0x1008), at(0x3000)}}, 0x100, 12, 0, 0, WHOLE,
       at(0x2000), {{at(0x1008), at(0x2000)}, {at(0x2100), at(0x3000)}}},
      {"one past a multiple of 4: two granules", {{at(0x1000), at(0x1100)}}, 8, 2, 1, 0, WHOLE,
       at(0x1001), {{at(0x1010), at(0x1100)}}},
      {"no bits prescribed: the first node's start", two, 0x10, 0, 0x7, 0, WHOLE, at(0x1008),
       {{at(0x1018), at(0x1100)}, {at(0x2000), at(0x3000)}}},
      {"negative bit count prescribes none", two, 0x10, -5, 0x7, 0, WHOLE, at(0x1008),
       {{at(0x1018), at(0x1100)}, {at(0x2000), at(0x3000)}}},
      {"odd offset within a granule", two, 8, 3, 4, 0, WHOLE, at(0x100C),
       {{at(0x1018), at(0x1100)}, {at(0x2000), at(0x3000)}}},
      {"carved up to the node's end", two, 0x80, 8, 0x80, 0, WHOLE, at(0x1080),
       {{at(0x1008), at(0x1080)}, {at(0x2000), at(0x3000)}}},
      {"the carry leaves the first node", two, 0x10, 12, 0x800, 0, WHOLE, at(0x2800),
       {{at(0x1008), at(0x1100)}, {at(0x2000), at(0x2800)}, {at(0x2810), at(0x3000)}}},
      {"window starts between granules", two, 5, 0, 0, at(0x2003), 0x100, at(0x2003),
       {{at(0x1008), at(0x1100)}, {at(0x2008), at(0x3000)}}},
      {"window leaves out the first node", two, 0x100, 0, 0, at(0x1100), 0x2000, at(0x2000),
       {{at(0x1008), at(0x1100)}, {at(0x2100), at(0x3000)}}},
      {"block ends exactly at the window's end", two, 0x20, 0, 0, at(0x2000), 0x20, at(0x2000),
       {{at(0x1008), at(0x1100)}, {at(0x2020), at(0x3000)}}},
      {"window too small for the block", two, 0x20, 0, 0, at(0x2000), 0x1F, 0, two},
      {"more than 32 bits act as 32: the exact address", two, 8, 40, at(0x2468), 0, WHOLE,
       at(0x2468),
       {{at(0x1008), at(0x1100)}, {at(0x2000), at(0x2468)}, {at(0x2470), at(0x3000)}}},
      {"all 32 bits below every node: the carry passes 0xFFFFFFFF", two, 8, 32, at(0x1000), 0,
       WHOLE, 0, two},
      {"bit 31 prescribed clear: the carry lands far above", two, 8, 31, 0, 0, WHOLE, 0, two},
      {"all 32 bits count: bit 31 set asks for an address far above", two, 8, 32,
       at(0x2468) | 0x80000000, 0, WHOLE, 0, two},
      {"window end computed exactly: a sum past 0xFFFFFFFF bounds nothing", two, 0x10, 0, 0,
       at(0x2000), 0xFFFFFFFF, at(0x2000),
       {{at(0x1008), at(0x1100)}, {at(0x2010), at(0x3000)}}},
      {"larger than every node", two, 0x1001, 0, 0, 0, WHOLE, 0, two},
      {"unaligned block takes the whole node", {{at(0x1000), at(0x1010)}}, 0xB, 0, 0, at(0x1005),
       0x100, at(0x1005), {}},
      {"split off the front, the rest taken to the end", {{at(0x1000), at(0x1100)}}, 8, 8, 0xF8, 0,
       WHOLE, at(0x10F8), {{at(0x1000), at(0x10F8)}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    region_with(r.blocks);
    vm_offset_t got =
        addr(lmm_alloc_gen(&lmm_, r.size, 0, r.bits, r.value, r.window_min, r.window_size));
    EXPECT_EQ(got, r.result);
    EXPECT_EQ(free_list(reg_), r.left);
    EXPECT_EQ(reg_.free, total(r.left));
  }
}

TEST_F(LmmAllocGen, GivingUpARegionMovesOnToTheNext) {
  // The preferred region lies above the window's end; the next one serves.
  lmm_reg lower{};
  lmm_add_region(&lmm_, &reg_, at(0x3000), 0x2000, 0, 5);
  lmm_add_region(&lmm_, &lower, at(0x1000), 0x2000, 0, 1);
  // One call fills both regions, cut at their border 0x3000.
  lmm_add_free(&lmm_, at(0x1000), 0x4000);
  // The window ends at 0x3100. In the preferred region 0x3000 + 0x200 is 0x3200, too far, so the
  // next region serves from the window's start and its block is split in two.
  EXPECT_EQ(addr(lmm_alloc_gen(&lmm_, 0x200, 0, 0, 0, at(0x2000), 0x1100)), at(0x2000));
  EXPECT_EQ(free_list(reg_), (std::vector<span>{{at(0x3000), at(0x5000)}}));
  EXPECT_EQ(free_list(lower), (std::vector<span>{{at(0x1000), at(0x2000)}, {at(0x2200), at(0x3000)}}));
}

// A region may have more flags than asked for but none missing. The first request skips reg_
// despite its higher priority, the second takes it, and no region has the bit 0x4.
TEST_F(LmmAllocGen, ServesOnlyFromRegionsWithEveryFlag) {
  lmm_reg other{};
  lmm_add_region(&lmm_, &reg_, at(0x1000), 0x1000, LMM_BELOW_16MB, 5);
  lmm_add_region(&lmm_, &other, at(0x2000), 0x1000, LMM_BELOW_1MB | LMM_BELOW_16MB, 1);
  lmm_add_free(&lmm_, at(0x1000), 0x2000);
  EXPECT_EQ(addr(lmm_alloc_gen(&lmm_, 8, LMM_BELOW_1MB, 0, 0, 0, WHOLE)), at(0x2000));
  EXPECT_EQ(addr(lmm_alloc_gen(&lmm_, 8, LMM_BELOW_16MB, 0, 0, 0, WHOLE)), at(0x1000));
  EXPECT_EQ(addr(lmm_alloc_gen(&lmm_, 8, 0x4, 0, 0, 0, WHOLE)), 0u);
}

// A damaged node would stop the machine if the free list were walked.
TEST_F(LmmAllocGen, WindowOutsideTheRegionsWalksNoFreeList) {
  region_with({{at(0x2000), at(0x3000)}});
  // 0xFFC is not a multiple of 8, so the node check fails as soon as this node is visited.
  reg_.nodes->size = 0xFFC;
  struct row {
    const char* what;
    vm_offset_t window_min;
    uint32_t window_size;
  };
  const row rows[] = {
      {"window below the region", at(0), 0x1000},
      {"window above the region", at(0x4000), 0x1000},
      {"window far above", 0xF0000000, 0x0FFFFFFF},
  };
  for (const row& r : rows)
    EXPECT_EQ(seam::catch_panic([&] {
                EXPECT_EQ(lmm_alloc_gen(&lmm_, 8, 0, 0, 0, r.window_min, r.window_size), nullptr);
              }),
              std::nullopt)
        << r.what;
  // This window, [0x1000, 0x2000), lies within the region though below its node, so the list is
  // walked and the damage found. It proves that the tripwire used above works.
  EXPECT_EQ(seam::catch_panic([&] { lmm_alloc_gen(&lmm_, 8, 0, 0, 0, at(0x1000), 0x1000); }),
            failed_assertion(FILE_NAME, LINE_NODE, "((vm_offset_t)node->size & ALIGN_MASK) == 0"));
}

// Later nodes lie higher: once a candidate overruns the window, the rest of
// the region is not walked, so a damaged node behind it goes unnoticed. A
// candidate that overruns its node instead moves on to the damaged one.
TEST_F(LmmAllocGen, LeavesARegionAtTheFirstCandidatePastTheWindow) {
  region_with({{at(0x1000), at(0x1100)}, {at(0x2000), at(0x3000)}});
  reg_.nodes->next->size = 0xFFC;
  // The window ends at 0x10F0. The candidate 0x1080 + 0x80 reaches 0x1100, which fits the node
  // exactly but not the window, so the region is given up before its second node.
  EXPECT_EQ(seam::catch_panic([&] {
              EXPECT_EQ(lmm_alloc_gen(&lmm_, 0x80, 0, 0, 0, at(0x1080), 0x70), nullptr);
            }),
            std::nullopt);
  // Here the window reaches 0x20C0 and the candidate ends at 0x1140: inside the window but past
  // the node's end, so the walk goes on.
  EXPECT_EQ(seam::catch_panic([&] { lmm_alloc_gen(&lmm_, 0x80, 0, 0, 0, at(0x10C0), 0x1000); }),
            failed_assertion(FILE_NAME, LINE_NODE, "((vm_offset_t)node->size & ALIGN_MASK) == 0"));
}

TEST_F(LmmAllocGen, BadArgumentsOrDamageStopTheMachine) {
  region_with({{at(0x2000), at(0x3000)}});
  EXPECT_EQ(seam::catch_panic([&] { lmm_alloc_gen(nullptr, 8, 0, 0, 0, 0, WHOLE); }),
            failed_assertion(FILE_NAME, LINE_LMM, "lmm != 0"));
  EXPECT_EQ(seam::catch_panic([&] { lmm_alloc_gen(&lmm_, 0, 0, 0, 0, 0, WHOLE); }),
            failed_assertion(FILE_NAME, LINE_SIZE, "size > 0"));

  // One granule more than the region's 0x3000 bytes, the smallest aligned count that breaks the
  // rule.
  reg_.free = 0x3008;
  EXPECT_EQ(seam::catch_panic([&] { lmm_alloc_gen(&lmm_, 8, 0, 0, 0, 0, WHOLE); }),
            failed_assertion(FILE_NAME, LINE_REGION, "reg->free <= reg->max - reg->min"));

  // The count is checked against the carved length, 16 bytes for 5 bytes
  // that start 4 bytes into a granule, not against the 5 asked for.
  reg_.free = 8;
  EXPECT_EQ(seam::catch_panic([&] { lmm_alloc_gen(&lmm_, 5, 0, 0, 0, at(0x2004), 0x100); }),
            failed_assertion(FILE_NAME, LINE_FREE, "reg->free >= size"));
}

} // namespace
