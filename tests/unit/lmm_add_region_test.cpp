// lmm_add_region: rounding of region bounds, list order, and the checks on the walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "lmm/lmm.h"
#include "support/seams.h"
#include "support/arena.h"

namespace {

using arena::failed_assertion;

constexpr unsigned LINE_LINKED = 29;  // "r != reg"
constexpr unsigned LINE_OVERLAP = 34; // "(reg->max <= r->min) || (reg->min >= r->max)"

class LmmAddRegion : public ::testing::Test {
 protected:
  // The seams are reset along with the list, so nothing set up by an earlier test carries over.
  void SetUp() override {
    seam::reset();
    lmm_reset(&lmm_);
  }
  struct lmm lmm_ = {};
};

// Only address bounds matter here: a region record never touches the memory
// it describes, so these ranges need no arena.
TEST_F(LmmAddRegion, RoundsInwardToWholeGranules) {
  struct row {
    vm_offset_t start;
    uint32_t size;
    bool registered;
    vm_offset_t min, max;
  };
  // The start goes up and the end down to a multiple of 8. 0x1003 with size 0x1000 ends at 0x2003,
  // giving [0x1008, 0x2000). 0x1001 with size 6 ends at 0x1007, which rounds down below the start,
  // so no region is made. 0xFFFF0000 + 0x20000 passes 2^32, so the end is cut to 0xFFFFFFFF and
  // then rounded to 0xFFFFFFF8.
  const row rows[] = {
      {0x1003, 0x1000, true, 0x1008, 0x2000},
      {0x1000, 0x1000, true, 0x1000, 0x2000},
      {0x1001, 0xF, true, 0x1008, 0x1010},
      {0x1001, 6, false, 0, 0},
      {0x1000, 7, false, 0, 0},
      {0x1000, 0, false, 0, 0},
      // The top host region, ending exactly at the last address.
      {0x1000000, 0xFEFFFFFF, true, 0x1000000, 0xFFFFFFF8},
      {0, 0xFFFFFFFF, true, 0, 0xFFFFFFF8},
      // An end past the last address is cut there before rounding.
      {0xFFFF0000, 0x20000, true, 0xFFFF0000, 0xFFFFFFF8},
      {0xFFFFFFF0, 0xFFFFFFFF, true, 0xFFFFFFF0, 0xFFFFFFF8},
      // Rounding the start up would pass the last address.
      {0xFFFFFFF9, 0x10, false, 0, 0},
      {0xFFFFFFF8, 0x10, false, 0, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << "start 0x" << r.start << " size 0x" << r.size);
    lmm_reset(&lmm_);
    lmm_reg reg;
    // The fill pattern makes a write to a refused record visible, and shows that a registered one
    // has its link, free list and count cleared by the call rather than by the caller.
    std::memset(&reg, 0xA5, sizeof reg);
    lmm_reg before = reg;
    lmm_add_region(&lmm_, &reg, r.start, r.size, 0x3, 7);
    if (!r.registered) {
      EXPECT_EQ(lmm_.region_list, nullptr);
      EXPECT_EQ(std::memcmp(&reg, &before, sizeof reg), 0) << "record written";
      continue;
    }
    ASSERT_EQ(lmm_.region_list, &reg);
    EXPECT_EQ(reg.next, nullptr);
    EXPECT_EQ(reg.nodes, nullptr);
    EXPECT_EQ(reg.min, r.min);
    EXPECT_EQ(reg.max, r.max);
    EXPECT_EQ(reg.flags, 0x3u);
    EXPECT_EQ(reg.priority, 7u);
    EXPECT_EQ(reg.free, 0u);
  }
}

struct named_region {
  char name;
  vm_offset_t start;
  uint32_t size;
  uint32_t priority;
};

// A record's index in the vector picks its name, so records must stand in the same order as the
// given regions, and the list may hold only records from that vector.
std::string order_of(const struct lmm& lmm, const std::vector<named_region>& given,
                     const std::vector<lmm_reg>& records) {
  std::string order;
  for (const lmm_reg* reg : arena::regions(lmm))
    order += given[static_cast<size_t>(reg - records.data())].name;
  return order;
}

std::string register_all(struct lmm& lmm, const std::vector<named_region>& given) {
  // Static, because the list still points at these records after the function returns. The vector
  // gets its full size before the first registration, since growing later would move records
  // already linked. Each call replaces the records of the call before.
  static std::vector<lmm_reg> records;
  records.assign(given.size(), lmm_reg{});
  lmm_reset(&lmm);
  for (size_t i = 0; i < given.size(); ++i)
    lmm_add_region(&lmm, &records[i], given[i].start, given[i].size, 0, given[i].priority);
  return order_of(lmm, given, records);
}

// The host regions, ranked by priority compared unsigned: -1 first, then
// -2, then 0, whatever the order of registration.
TEST_F(LmmAddRegion, HostRegionsListInPriorityOrderFromAnyRegistrationOrder) {
  std::array<named_region, 3> host = {{
      {'H', 0x1000000, 0xFEFFFFFF, 0},
      {'L', 0, 0xA0000, 0xFFFFFFFE},
      {'M', 0x100000, 0xF00000, 0xFFFFFFFF},
  }};
  // next_permutation visits all 6 orders only when it starts from the sorted one, and it must use
  // the same comparison as the sort.
  std::sort(host.begin(), host.end(),
            [](const named_region& a, const named_region& b) { return a.name < b.name; });
  do {
    std::vector<named_region> given(host.begin(), host.end());
    std::string registered;
    for (const named_region& r : given) registered += r.name;
    EXPECT_EQ(register_all(lmm_, given), "MLH") << "registered as " << registered;
  } while (std::next_permutation(host.begin(), host.end(),
                                 [](const named_region& a, const named_region& b) {
                                   return a.name < b.name;
                                 }));
}

TEST_F(LmmAddRegion, OrdersByPriorityThenSizeWithTheLatestTwinFirst) {
  struct row {
    const char* what;
    std::vector<named_region> given;
    const char* order;
  };
  // In the rounding row, r shrinks from 0x1000 bytes to [0x1008, 0x2000), which is 0xFF8 and equal
  // to e, so the later e goes first; unrounded sizes would give "re". In the last row p is the
  // largest region but comes last, because priority outranks size.
  const row rows[] = {
      {"priority 1 ranks between -2 and 0",
       {{'Z', 0x0, 0x1000, 0},
        {'A', 0x1000, 0x1000, 0xFFFFFFFF},
        {'B', 0x2000, 0x1000, 0xFFFFFFFE},
        {'O', 0x3000, 0x1000, 1}},
       "ABOZ"},
      {"equal priority: larger first, registered small then large",
       {{'s', 0x0, 0x1000, 5}, {'l', 0x1000, 0x2000, 5}},
       "ls"},
      {"equal priority: larger first, registered large then small",
       {{'l', 0x1000, 0x2000, 5}, {'s', 0x0, 0x1000, 5}},
       "ls"},
      {"equal priority and size: the one registered last first",
       {{'a', 0x0, 0x1000, 5}, {'b', 0x1000, 0x1000, 5}, {'c', 0x2000, 0x1000, 5}},
       "cba"},
      {"size compares after rounding",
       {{'r', 0x1003, 0x1000, 5}, {'e', 0x3000, 0xFF8, 5}},
       "er"},
      {"a twin goes behind larger regions of its priority and ahead of smaller ones",
       {{'L', 0x0, 0x4000, 5}, {'s', 0x4000, 0x1000, 5}, {'t', 0x5000, 0x1000, 5},
        {'p', 0x6000, 0x8000, 4}},
       "Ltsp"},
  };
  for (const row& r : rows) EXPECT_EQ(register_all(lmm_, r.given), r.order) << r.what;
}

// The overlap check has to cover the whole list, not just the part walked to find the insertion
// point. With old priority 5 and new priority 1 the old region lies ahead of that point; with the
// two swapped it lies behind. Regions may share a border: a new start of 0x2000 is accepted when
// the old end is 0x2000.
TEST_F(LmmAddRegion, OverlapStopsTheMachineWhereverTheOtherRegionLies) {
  const std::string overlap = failed_assertion("lmm/lmm_add_region.cpp", LINE_OVERLAP,
                                               "(reg->max <= r->min) || (reg->min >= r->max)");
  struct row {
    const char* what;
    vm_offset_t old_start;
    uint32_t old_size, old_priority;
    vm_offset_t new_start;
    uint32_t new_size, new_priority;
    bool stops;
  };
  const row rows[] = {
      {"overlaps the end of one ahead", 0x1000, 0x1000, 5, 0x1800, 0x1000, 1, true},
      {"overlaps the start of one ahead", 0x1000, 0x1000, 5, 0x800, 0x1000, 1, true},
      {"contains one ahead", 0x1000, 0x1000, 5, 0x0, 0x4000, 1, true},
      {"twin bounds, equal priority", 0x1000, 0x1000, 5, 0x1000, 0x1000, 5, true},
      {"overlaps one that ends up behind", 0x1000, 0x1000, 1, 0x1800, 0x1000, 5, true},
      {"inside one that ends up behind", 0x0, 0x4000, 1, 0x1000, 0x1000, 5, true},
      {"touches from above", 0x1000, 0x1000, 5, 0x2000, 0x1000, 1, false},
      {"touches from below", 0x1000, 0x1000, 1, 0x0, 0x1000, 5, false},
      {"overlap only before rounding", 0x1000, 0x1003, 5, 0x2003, 0x1000, 1, false},
  };
  for (const row& r : rows) {
    // The list still points at the previous row's records, which no longer exist, so it must be
    // emptied before anything walks it.
    lmm_reset(&lmm_);
    lmm_reg old_reg{}, new_reg{};
    lmm_add_region(&lmm_, &old_reg, r.old_start, r.old_size, 0, r.old_priority);
    auto stop = seam::catch_panic([&] {
      lmm_add_region(&lmm_, &new_reg, r.new_start, r.new_size, 0, r.new_priority);
    });
    if (r.stops)
      EXPECT_EQ(stop, overlap) << r.what;
    else
      EXPECT_EQ(stop, std::nullopt) << r.what;
  }
}

TEST_F(LmmAddRegion, RecordLinkedAlreadyStopsTheMachine) {
  const std::string linked = failed_assertion("lmm/lmm_add_region.cpp", LINE_LINKED, "r != reg");
  struct row {
    const char* what;
    uint32_t again_priority;
  };
  // The second registration uses other bounds, so only the record itself
  // can be what is caught.
  const row rows[] = {
      {"met before the stopping point", 1},
      {"lies behind the stopping point", 9},
  };
  for (const row& r : rows) {
    lmm_reset(&lmm_);
    lmm_reg first{}, twice{};
    lmm_add_region(&lmm_, &first, 0x0, 0x1000, 0, 5);
    lmm_add_region(&lmm_, &twice, 0x1000, 0x1000, 0, 3);
    auto stop = seam::catch_panic(
        [&] { lmm_add_region(&lmm_, &twice, 0x8000, 0x1000, 0, r.again_priority); });
    EXPECT_EQ(stop, linked) << r.what;
  }
}

TEST_F(LmmAddRegion, ResetForgetsEveryRegion) {
  lmm_reg a{}, b{};
  lmm_add_region(&lmm_, &a, 0x0, 0x1000, 0, 1);
  lmm_add_region(&lmm_, &b, 0x1000, 0x1000, 0, 2);
  lmm_reset(&lmm_);
  // Without a full reset, registering a again would meet itself in the list and stop; the final
  // comparison also shows that b is gone.
  EXPECT_EQ(lmm_.region_list, nullptr);
  // After the reset the same records may be registered again.
  EXPECT_EQ(seam::catch_panic([&] { lmm_add_region(&lmm_, &a, 0x0, 0x1000, 0, 1); }), std::nullopt);
  EXPECT_EQ(arena::regions(lmm_), std::vector<const lmm_reg*>{&a});
}

} // namespace
