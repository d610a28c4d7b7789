// lmm_alloc: first fit over regions in list order, size rounding, and the region and node checks.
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

const char* const FILE_NAME = "lmm/lmm_alloc.cpp";
constexpr unsigned LINE_LMM = 6;
constexpr unsigned LINE_SIZE = 7;
constexpr unsigned LINE_REGION = 13;
constexpr unsigned LINE_NODE = 17;
constexpr unsigned LINE_FREE = 27;

vm_offset_t addr(void* p) { return static_cast<vm_offset_t>(reinterpret_cast<uintptr_t>(p)); }

class LmmAlloc : public arena_lmm_test {
 protected:
  lmm_reg low_ = {}, mid_ = {}, high_ = {};
};

TEST_F(LmmAlloc, RoundsTheSizeUpToWholeGranules) {
  struct row {
    uint32_t size;
    vm_offset_t result;
    std::vector<span> left;
  };
  // One region whose only free block is [0x1000, 0x3000).
  const row rows[] = {
      {1, at(0x1000), {{at(0x1008), at(0x3000)}}},
      {8, at(0x1000), {{at(0x1008), at(0x3000)}}},
      {9, at(0x1000), {{at(0x1010), at(0x3000)}}},
      {0x1FF9, at(0x1000), {}},
      {0x2000, at(0x1000), {}},
      {0x2001, 0, {{at(0x1000), at(0x3000)}}},
      {0xFFFFFFF8, 0, {{at(0x1000), at(0x3000)}}},
      // Would round up to 0 in 32 bits.
      {0xFFFFFFF9, 0, {{at(0x1000), at(0x3000)}}},
      {0xFFFFFFFF, 0, {{at(0x1000), at(0x3000)}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << "size 0x" << r.size);
    SetUp();
    lmm_add_region(&lmm_, &low_, at(0x1000), 0x4000, 0, 0);
    lmm_add_free(&lmm_, at(0x1000), 0x2000);
    EXPECT_EQ(addr(lmm_alloc(&lmm_, r.size, 0)), r.result);
    EXPECT_EQ(free_list(low_), r.left);
    uint32_t sum = 0;
    for (const span& s : r.left) sum += s.end - s.start;
    EXPECT_EQ(low_.free, sum);
  }
}

TEST_F(LmmAlloc, TakesTheLowEndOfTheFirstLargeEnoughBlock) {
  lmm_add_region(&lmm_, &low_, at(0x1000), 0x4000, 0, 0);
  lmm_add_free(&lmm_, at(0x1000), 0x10);
  lmm_add_free(&lmm_, at(0x2000), 0x100);
  lmm_add_free(&lmm_, at(0x3000), 0x1000);
  struct step {
    uint32_t size;
    vm_offset_t result;
  };
  const step steps[] = {
      {0x20, at(0x2000)},   // the first block is too small
      {0xE0, at(0x2020)},   // the rest of the second, exactly
      {0x800, at(0x3000)},
      {0x10, at(0x1000)},   // the first, exactly
      {0x801, 0},           // only 0x800 bytes are left anywhere
      {0x800, at(0x3800)},
      {8, 0},
  };
  for (const step& s : steps)
    EXPECT_EQ(addr(lmm_alloc(&lmm_, s.size, 0)), s.result) << std::hex << "size 0x" << s.size;
  EXPECT_EQ(low_.nodes, nullptr);
  EXPECT_EQ(low_.free, 0u);
}

// The host picture in the arena: below 1 MiB (priority -2), 1 MiB to 16 MiB
// (priority -1), 16 MiB up (priority 0), each with one free block.
TEST_F(LmmAlloc, ServesFromRegionsInListOrderThatHaveEveryFlag) {
  struct row {
    uint32_t flags;
    uint32_t size;
    vm_offset_t result;
  };
  const row rows[] = {
      {0, 0x100, at(0x101000)},                               // the middle region ranks first
      {LMM_BELOW_16MB, 0x100, at(0x101000)},
      {LMM_BELOW_1MB, 0x100, at(0x1000)},
      {LMM_BELOW_1MB | LMM_BELOW_16MB, 0x100, at(0x1000)},
      {LMM_BELOW_16MB, 0x2000, at(0x1000)},                   // too big for the middle block
      {LMM_BELOW_16MB, 0x4000, 0},                            // never from 16 MiB up
      {0, 0x4000, at(0x1000000)},
      {0x4, 0x100, 0},                                        // no region has the bit
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << "flags 0x" << r.flags << " size 0x" << r.size);
    SetUp();
    lmm_add_region(&lmm_, &high_, at(0x1000000), 0x1000000, 0, 0);
    lmm_add_region(&lmm_, &low_, at(0), 0x100000, LMM_BELOW_1MB | LMM_BELOW_16MB, 0xFFFFFFFE);
    lmm_add_region(&lmm_, &mid_, at(0x100000), 0xF00000, LMM_BELOW_16MB, 0xFFFFFFFF);
    lmm_add_free(&lmm_, at(0x1000), 0x2000);
    lmm_add_free(&lmm_, at(0x101000), 0x1000);
    lmm_add_free(&lmm_, at(0x1000000), 0x10000);
    uint32_t before = low_.free + mid_.free + high_.free;
    vm_offset_t got = addr(lmm_alloc(&lmm_, r.size, r.flags));
    EXPECT_EQ(got, r.result);
    EXPECT_EQ(low_.free + mid_.free + high_.free, before - (got ? r.size : 0));
  }
}

struct damage {
  const char* what;
  unsigned line;
  const char* expression;
  // Applied to a region [0x1000, 0x9000) with one free block [0x2000, 0x3000).
  void (*apply)(lmm_reg& reg);
};

free_node* node_at(vm_offset_t address) {
  return reinterpret_cast<free_node*>(static_cast<uintptr_t>(address));
}

// Damage that every allocation notices on a region or node it visits.
const damage DAMAGE[] = {
    {"first node below the region", LINE_REGION,
     "(reg->nodes == 0 && reg->free == 0) || ((vm_offset_t)reg->nodes >= reg->min)",
     [](lmm_reg& reg) { reg.nodes = node_at(at(0x800)); }},
    {"free count above the region's size", LINE_REGION, "reg->free <= reg->max - reg->min",
     [](lmm_reg& reg) { reg.free = 0x8008; }},
    {"node between granules", LINE_NODE, "((vm_offset_t)node & ALIGN_MASK) == 0",
     [](lmm_reg& reg) {
       free_node* odd = node_at(at(0x2004));
       *odd = {nullptr, 0xFF8};
       reg.nodes = odd;
     }},
    {"node size between granules", LINE_NODE, "((vm_offset_t)node->size & ALIGN_MASK) == 0",
     [](lmm_reg& reg) { reg.nodes->size = 0xFFC; }},
    {"next node not higher", LINE_NODE, "(node->next == 0) || (node->next > node)",
     [](lmm_reg& reg) { reg.nodes->next = reg.nodes; }},
    {"node past the region", LINE_NODE, "(vm_offset_t)node < reg->max",
     [](lmm_reg& reg) {
       free_node* outside = node_at(at(0x9000));
       *outside = {nullptr, 0x1000};
       reg.nodes->next = outside;
       reg.nodes->size = 8; // too small, so the walk goes on to the bad node
     }},
    {"free count below the free blocks", LINE_FREE, "reg->free >= size",
     [](lmm_reg& reg) { reg.free = 0x80; }},
};

TEST_F(LmmAlloc, DamagedRegionOrNodeStopsTheMachine) {
  for (const damage& d : DAMAGE) {
    SetUp();
    lmm_add_region(&lmm_, &low_, at(0x1000), 0x8000, 0, 0);
    lmm_add_free(&lmm_, at(0x2000), 0x1000);
    d.apply(low_);
    EXPECT_EQ(seam::catch_panic([&] { lmm_alloc(&lmm_, 0x100, 0); }),
              failed_assertion(FILE_NAME, d.line, d.expression))
        << d.what;
  }
}

// The checks come before the flags and the size are looked at.
TEST_F(LmmAlloc, ChecksRegionsItSkipsAndNodesTooSmall) {
  lmm_add_region(&lmm_, &low_, at(0x1000), 0x8000, LMM_BELOW_1MB, 0);
  lmm_add_free(&lmm_, at(0x2000), 0x1000);
  low_.free = 0x9000;
  EXPECT_EQ(seam::catch_panic([&] { lmm_alloc(&lmm_, 8, LMM_BELOW_16MB); }),
            failed_assertion(FILE_NAME, LINE_REGION, "reg->free <= reg->max - reg->min"));
  low_.free = 0x1000;
  low_.nodes->next = low_.nodes;
  EXPECT_EQ(seam::catch_panic([&] { lmm_alloc(&lmm_, 0x2000, 0); }),
            failed_assertion(FILE_NAME, LINE_NODE, "(node->next == 0) || (node->next > node)"));
}

TEST_F(LmmAlloc, BadArgumentsStopTheMachine) {
  lmm_add_region(&lmm_, &low_, at(0x1000), 0x8000, 0, 0);
  EXPECT_EQ(seam::catch_panic([&] { lmm_alloc(nullptr, 8, 0); }),
            failed_assertion(FILE_NAME, LINE_LMM, "lmm != 0"));
  EXPECT_EQ(seam::catch_panic([&] { lmm_alloc(&lmm_, 0, 0); }),
            failed_assertion(FILE_NAME, LINE_SIZE, "size > 0"));
}

} // namespace
