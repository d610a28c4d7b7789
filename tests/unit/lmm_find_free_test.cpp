// lmm_find_free: the lowest free address at or above a search address, over all regions.
#include <gtest/gtest.h>

#include "lmm/lmm.h"
#include "support/seams.h"
#include "support/arena.h"
#include "support/lmm_fixture.h"

namespace {

using arena::at;
using arena::failed_assertion;

constexpr unsigned LINE_BELOW_MIN = 19; // "(vm_offset_t)node >= reg->min"
constexpr unsigned LINE_PAST_MAX = 20;  // "(vm_offset_t)node < reg->max"

constexpr vm_offset_t NOTHING = 0xFFFFFFFF;

struct answer {
  vm_offset_t addr;
  uint32_t size;
  uint32_t flags;
  bool operator==(const answer&) const = default;
};

void PrintTo(const answer& a, std::ostream* os) {
  *os << std::hex << "{0x" << a.addr << ", 0x" << a.size << ", 0x" << a.flags << "}";
}

answer find(struct lmm& lmm, vm_offset_t from) {
  answer a{from, 0xDEAD, 0xDEAD};
  lmm_find_free(&lmm, &a.addr, &a.size, &a.flags);
  return a;
}

class LmmFindFree : public arena_lmm_test {
 protected:
  lmm_reg high_ = {}, low_ = {};
};

TEST_F(LmmFindFree, AnswersFromTheNodesOfOneRegion) {
  // Free: [0x1000, 0x1800) and [0x2000, 0x3000), region flags 5.
  lmm_add_region(&lmm_, &low_, at(0x1000), 0x3000, 0x5, 0);
  lmm_add_free(&lmm_, at(0x1000), 0x800);
  lmm_add_free(&lmm_, at(0x2000), 0x1000);
  struct row {
    vm_offset_t from;
    answer expected;
  };
  const row rows[] = {
      {at(0x2804), {at(0x2808), 0x7F8, 0x5}},
      {at(0x2800), {at(0x2800), 0x800, 0x5}},
      {at(0x2000), {at(0x2000), 0x1000, 0x5}},
      {at(0x1C00), {at(0x2000), 0x1000, 0x5}},
      {at(0x1001), {at(0x1008), 0x7F8, 0x5}},
      {at(0x2FF8), {at(0x2FF8), 0x8, 0x5}},
      // The first node ends exactly at the search address: not an answer.
      {at(0x1800), {at(0x2000), 0x1000, 0x5}},
      {at(0x17F9), {at(0x2000), 0x1000, 0x5}},
      {0, {at(0x1000), 0x800, 0x5}},
      {at(0x3000), {NOTHING, 0, 0}},
      {at(0x2FF9), {NOTHING, 0, 0}},
      // No multiple of 8 at or above these below 2^32; a wrap to 0 would
      // answer the first node.
      {0xFFFFFFF9, {NOTHING, 0, 0}},
      {0xFFFFFFFF, {NOTHING, 0, 0}},
      {0xFFFFFFF8, {NOTHING, 0, 0}},
  };
  for (const row& r : rows)
    EXPECT_EQ(find(lmm_, r.from), r.expected) << std::hex << "from 0x" << r.from;
}

TEST_F(LmmFindFree, LowestAddressWinsWhateverTheRegionOrder) {
  // The high-priority region lies above the other one.
  lmm_reg empty{};
  lmm_add_region(&lmm_, &high_, at(0x8000), 0x1000, 0x1, 9);
  lmm_add_region(&lmm_, &empty, at(0x4000), 0x1000, 0x4, 5);
  lmm_add_region(&lmm_, &low_, at(0x1000), 0x1000, 0x2, 1);
  lmm_add_free(&lmm_, at(0x8000), 0x1000);
  lmm_add_free(&lmm_, at(0x1800), 0x800);
  struct row {
    vm_offset_t from;
    answer expected;
  };
  const row rows[] = {
      {0, {at(0x1800), 0x800, 0x2}},
      {at(0x1900), {at(0x1900), 0x700, 0x2}},
      {at(0x2000), {at(0x8000), 0x1000, 0x1}},
      {at(0x4000), {at(0x8000), 0x1000, 0x1}},
      {at(0x8F00), {at(0x8F00), 0x100, 0x1}},
      {at(0x9000), {NOTHING, 0, 0}},
  };
  for (const row& r : rows)
    EXPECT_EQ(find(lmm_, r.from), r.expected) << std::hex << "from 0x" << r.from;
}

// A region that lies wholly above the best answer so far is not walked:
// its damaged node goes unnoticed until the search starts above the answer.
TEST_F(LmmFindFree, SkipsRegionsAboveTheBestAnswer) {
  lmm_add_region(&lmm_, &high_, at(0x1000), 0x1000, 0x1, 9);
  lmm_add_region(&lmm_, &low_, at(0x8000), 0x1000, 0x2, 1);
  lmm_add_free(&lmm_, at(0x1000), 0x100);
  auto* stray = reinterpret_cast<free_node*>(static_cast<uintptr_t>(at(0x7000)));
  *stray = {nullptr, 0x100};
  low_.nodes = stray;
  low_.free = 0x100;
  EXPECT_EQ(seam::catch_panic([&] {
              EXPECT_EQ(find(lmm_, at(0x1000)), (answer{at(0x1000), 0x100, 0x1}));
            }),
            std::nullopt);
  EXPECT_EQ(seam::catch_panic([&] { find(lmm_, at(0x1100)); }),
            failed_assertion("lmm/lmm_find_free.cpp", LINE_BELOW_MIN,
                             "(vm_offset_t)node >= reg->min"));
}

TEST_F(LmmFindFree, EmptyAllocatorFindsNothing) {
  EXPECT_EQ(find(lmm_, 0), (answer{NOTHING, 0, 0}));
  lmm_add_region(&lmm_, &low_, at(0x1000), 0x1000, 0x2, 1);
  EXPECT_EQ(find(lmm_, 0), (answer{NOTHING, 0, 0}));
}

TEST_F(LmmFindFree, NodeOutsideItsRegionStopsTheMachine) {
  struct row {
    vm_offset_t node;
    unsigned line;
    const char* expression;
  };
  const row rows[] = {
      {at(0x800), LINE_BELOW_MIN, "(vm_offset_t)node >= reg->min"},
      {at(0x2000), LINE_PAST_MAX, "(vm_offset_t)node < reg->max"},
  };
  for (const row& r : rows) {
    SetUp();
    lmm_add_region(&lmm_, &low_, at(0x1000), 0x1000, 0, 0);
    auto* node = reinterpret_cast<free_node*>(static_cast<uintptr_t>(r.node));
    *node = {nullptr, 0x100};
    low_.nodes = node;
    low_.free = 0x100;
    EXPECT_EQ(seam::catch_panic([&] { find(lmm_, 0); }),
              failed_assertion("lmm/lmm_find_free.cpp", r.line, r.expression));
  }
}

} // namespace
