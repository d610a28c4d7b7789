// lmm_add_free: free ranges shrink to whole granules, are cut at region borders, and check their regions.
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

// Hands lmm_add_free ranges of many shapes and compares the free blocks each region ends up with.
// A test registers its region records first, since a range only lands where a region covers it,
// then adds the range and reads the result back through free_list. The tests for refused input
// catch the panic and compare its text with one built from the file, the position and the words of
// the assertion, so these constants must move with the assertions in lmm/lmm_add_free.cpp.
constexpr unsigned LINE_WRAP = 8;        // "max >= min"
constexpr unsigned LINE_MIN_BELOW = 18;  // "reg->min < reg->max"
constexpr unsigned LINE_MIN_ALIGN = 19;  // "(reg->min & ALIGN_MASK) == 0"
constexpr unsigned LINE_MAX_ALIGN = 20;  // "(reg->max & ALIGN_MASK) == 0"

class LmmAddFree : public arena_lmm_test {
 protected:
  // The region list links these records themselves, so they live in the fixture and outlast each
  // call that uses them.
  lmm_reg a_ = {}, b_ = {}, c_ = {};
};

// The start is rounded up and the end down to a multiple of 8, then both are clipped to the
// region. Offset 0x1001 with size 0x10 ends at 0x1011 and leaves [0x1008, 0x1010); with size 7 it
// ends at 0x1008, which leaves nothing.
TEST_F(LmmAddFree, ShrinksInwardAndKeepsInsideTheRegion) {
  struct row {
    vm_offset_t block;
    uint32_t size;
    std::vector<span> nodes;
  };
  // One region [0x1000, 0x3000) of the arena.
  const row rows[] = {
      {at(0x1001), 2, {}},
      {at(0x1001), 0x10, {{at(0x1008), at(0x1010)}}},
      {at(0x1001), 7, {}},
      {at(0x1004), 0xC, {{at(0x1008), at(0x1010)}}},
      {at(0x1007), 9, {{at(0x1008), at(0x1010)}}},
      {at(0x1000), 0x1000, {{at(0x1000), at(0x2000)}}},
      {at(0x1000), 0, {}},
      {at(0x800), 0x1000, {{at(0x1000), at(0x1800)}}},
      {at(0x2800), 0x1800, {{at(0x2800), at(0x3000)}}},
      {at(0x0), 0x8000, {{at(0x1000), at(0x3000)}}},
      {at(0x3000), 0x1000, {}},
      {at(0x0), 0x1000, {}},
      // Rounding the start up passes the last address: nothing, not a wrap
      // to 0 that would free every region.
      {0xFFFFFFF9, 6, {}},
      {0xFFFFFFF0, 0xF, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << "block 0x" << r.block << " size 0x" << r.size);
    // Emptying the list lets a_ be registered again for the next row; registering it also clears
    // its free list and count.
    lmm_reset(&lmm_);
    lmm_add_region(&lmm_, &a_, at(0x1000), 0x2000, 0, 0);
    lmm_add_free(&lmm_, r.block, r.size);
    EXPECT_EQ(free_list(a_), r.nodes);
    // The region's own byte count must agree with its blocks, because the allocators check
    // requests against it.
    uint32_t sum = 0;
    for (const span& s : r.nodes) sum += s.end - s.start;
    EXPECT_EQ(a_.free, sum);
  }
}

// One range can feed several regions, and blocks that touch across a border stay separate, each in
// its own region's list. In the second row [0x1800, 0x3800) becomes 0x800 bytes, 0x1000 bytes and
// 0x800 bytes. The priorities make list order differ from address order, so the cutting may not
// rely on regions being met from low to high.
TEST_F(LmmAddFree, CutsAtRegionBordersWithoutMerging) {
  struct region {
    vm_offset_t start;
    uint32_t size;
    uint32_t priority;
  };
  struct row {
    const char* what;
    region ra, rb, rc;
    vm_offset_t block;
    uint32_t size;
    std::vector<span> in_a, in_b, in_c;
  };
  const row rows[] = {
      {"the low and middle host regions meet at 1 MiB",
       {at(0), 0x100000, 0xFFFFFFFE},
       {at(0x100000), 0xF00000, 0xFFFFFFFF},
       {at(0x1000000), 0x1000000, 0},
       at(0x80000),
       0x80000 + 0x80000,
       {{at(0x80000), at(0x100000)}},
       {{at(0x100000), at(0x180000)}},
       {}},
      {"a range over three touching regions",
       {at(0x1000), 0x1000, 1},
       {at(0x2000), 0x1000, 2},
       {at(0x3000), 0x1000, 3},
       at(0x1800),
       0x2000,
       {{at(0x1800), at(0x2000)}},
       {{at(0x2000), at(0x3000)}},
       {{at(0x3000), at(0x3800)}}},
      {"the gaps between regions are dropped",
       {at(0x1000), 0x1000, 1},
       {at(0x3000), 0x1000, 1},
       {at(0x5000), 0x1000, 1},
       at(0x0),
       0x5800,
       {{at(0x1000), at(0x2000)}},
       {{at(0x3000), at(0x4000)}},
       {{at(0x5000), at(0x5800)}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    lmm_reset(&lmm_);
    lmm_add_region(&lmm_, &a_, r.ra.start, r.ra.size, 0, r.ra.priority);
    lmm_add_region(&lmm_, &b_, r.rb.start, r.rb.size, 0, r.rb.priority);
    lmm_add_region(&lmm_, &c_, r.rc.start, r.rc.size, 0, r.rc.priority);
    lmm_add_free(&lmm_, r.block, r.size);
    EXPECT_EQ(free_list(a_), r.in_a);
    EXPECT_EQ(free_list(b_), r.in_b);
    EXPECT_EQ(free_list(c_), r.in_c);
  }
}

// The third range exactly fills the hole between the first two, so it has to join on both sides:
// one block [0x2000, 0x5000) remains, with 0x3000 bytes counted.
TEST_F(LmmAddFree, AddsNextToFreeMemoryByMerging) {
  lmm_add_region(&lmm_, &a_, at(0x1000), 0x8000, 0, 0);
  lmm_add_free(&lmm_, at(0x2000), 0x1000);
  lmm_add_free(&lmm_, at(0x4000), 0x1000);
  lmm_add_free(&lmm_, at(0x3000), 0x1000);
  EXPECT_EQ(free_list(a_), (std::vector<span>{{at(0x2000), at(0x5000)}}));
  EXPECT_EQ(a_.free, 0x3000u);
}

TEST_F(LmmAddFree, RangePastTheLastAddressStopsTheMachine) {
  const std::string wrap = failed_assertion("lmm/lmm_add_free.cpp", LINE_WRAP, "max >= min");
  struct row {
    vm_offset_t block;
    uint32_t size;
    bool stops;
  };
  // The sum is tested in 32 bits before any rounding. 0xFFFFF000 + 0x2000 wraps to 0x1000, below
  // the start, and stops. 0x1000000 + 0xFEFFFFFF is 0xFFFFFFFF, the highest end still accepted.
  const row rows[] = {
      {0xFFFFF000, 0x2000, true},
      {0xFFFFFFFF, 0xFFFFFFFF, true},
      // Ends at 2^32: its last byte would be 0xFFFFFFFF + 1.
      {0x1000000, 0xFF000000, true},
      {0x1000000, 0xFEFFFFFF, false},
  };
  lmm_add_region(&lmm_, &a_, at(0x1000), 0x1000, 0, 0);
  for (const row& r : rows) {
    auto stop = seam::catch_panic([&] { lmm_add_free(&lmm_, r.block, r.size); });
    if (r.stops)
      EXPECT_EQ(stop, wrap) << std::hex << r.block << " + " << r.size;
    else
      EXPECT_EQ(stop, std::nullopt) << std::hex << r.block << " + " << r.size;
  }
}

TEST_F(LmmAddFree, DamagedRegionRecordStopsTheMachine) {
  struct row {
    vm_offset_t min, max;
    std::string message;
  };
  // Each row breaks the rule its message names: an empty region, an inverted one, a start with low
  // bits 4, and an end with low bit 1.
  const row rows[] = {
      {at(0x2000), at(0x2000),
       failed_assertion("lmm/lmm_add_free.cpp", LINE_MIN_BELOW, "reg->min < reg->max")},
      {at(0x2000), at(0x1000),
       failed_assertion("lmm/lmm_add_free.cpp", LINE_MIN_BELOW, "reg->min < reg->max")},
      {at(0x1004), at(0x2000),
       failed_assertion("lmm/lmm_add_free.cpp", LINE_MIN_ALIGN, "(reg->min & ALIGN_MASK) == 0")},
      {at(0x1000), at(0x2001),
       failed_assertion("lmm/lmm_add_free.cpp", LINE_MAX_ALIGN, "(reg->max & ALIGN_MASK) == 0")},
  };
  for (const row& r : rows) {
    lmm_reset(&lmm_);
    // The damaged record comes second, so the walk reaches it after a sound one.
    lmm_add_region(&lmm_, &a_, at(0x8000), 0x1000, 0, 5);
    // The lower priority, 1 against 5, is what puts this record behind a_.
    lmm_add_region(&lmm_, &b_, at(0x1000), 0x1000, 0, 1);
    // The bounds are overwritten after registration because lmm_add_region would round them or
    // refuse them. Registering b_ afresh in each row restores sound bounds before the next damage.
    b_.min = r.min;
    b_.max = r.max;
    // Even a range far from the damaged record finds it: every region is checked.
    EXPECT_EQ(seam::catch_panic([&] { lmm_add_free(&lmm_, at(0x8000), 0x100); }), r.message);
  }
}

} // namespace
