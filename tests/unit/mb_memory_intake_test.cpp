// Checks the regions and free ranges the multiboot intake hands the allocator.
#include <sys/mman.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boot/layout.h"
#include "boot/multiboot.h"
#include "boot/startup.h"

namespace {

constexpr uint64_t END = TEST_KERNEL_END;
constexpr uint64_t TOP = 0xFFFFFFFF;

// [start, end), kept 64-bit so that a range running past 4 GiB shows.
struct range {
  uint64_t start;
  uint64_t end;
  bool operator==(const range&) const = default;
};

void PrintTo(const range& r, std::ostream* os) {
  char text[48];
  std::snprintf(text, sizeof text, "[0x%" PRIx64 ", 0x%" PRIx64 ")", r.start, r.end);
  *os << text;
}

struct region_call {
  lmm* allocator;
  lmm_reg* reg;
  uint32_t start, size, flags, priority;
};

// Everything the intake asked of the allocator, in order.
struct allocator_calls {
  std::vector<std::string> order; // "reset", "region", "free"
  lmm* reset_allocator = nullptr;
  std::vector<region_call> regions;
  std::vector<lmm*> free_allocators;
  std::vector<range> frees;
  // Set: lmm_add_free writes its 8-byte free-block header, as the
  // allocator does, at the first granule of a range starting in it.
  range writable{0, 0};
};

allocator_calls& calls() {
  static allocator_calls record;
  return record;
}

} // namespace

// Recording stand-ins for the allocator: the intake is judged only by what
// it hands over.
extern "C" void lmm_reset(lmm* allocator) {
  calls().order.emplace_back("reset");
  calls().reset_allocator = allocator;
}

extern "C" void lmm_add_region(lmm* allocator, lmm_reg* reg, vm_offset_t start, uint32_t size,
                               uint32_t flags, uint32_t priority) {
  calls().order.emplace_back("region");
  calls().regions.push_back({allocator, reg, start, size, flags, priority});
}

extern "C" void lmm_add_free(lmm* allocator, vm_offset_t block, uint32_t size) {
  calls().order.emplace_back("free");
  calls().free_allocators.push_back(allocator);
  calls().frees.push_back({block, uint64_t{block} + size});
  const uint32_t header = (block + 7) & ~7u;
  if (header >= calls().writable.start && header + 8 <= calls().writable.end) {
    const uint32_t node[2] = {0, size - (header - block)};
    std::memcpy(reinterpret_cast<void*>(uintptr_t{header}), node, sizeof node);
  }
}

namespace {

lmm test_allocator;

uint32_t address_of(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// The spans no free range may touch, derived from the record independently
// of the scan (upper memory clamped at the top, as the intake does).
std::vector<range> exclusions_of(const multiboot_info& info) {
  std::vector<range> spans;
  spans.push_back({0, 0x500});
  spans.push_back({uint64_t{info.mem_lower} * 1024, 0x100000});
  spans.push_back({(uint64_t{info.mem_upper} + 1024) * 1024, TOP + 1});
  spans.push_back({KERNEL_LOAD_ADDR, END});
  auto string_span = [](uint32_t address) {
    const char* text = reinterpret_cast<const char*>(static_cast<uintptr_t>(address));
    return range{address, address + std::strlen(text) + 1};
  };
  if ((info.flags & MULTIBOOT_CMDLINE) && info.cmdline != 0) spans.push_back(string_span(info.cmdline));
  if ((info.flags & MULTIBOOT_MODS) && info.mods_count != 0) {
    spans.push_back({info.mods_addr, uint64_t{info.mods_addr} + 16 * info.mods_count});
    const auto* modules = reinterpret_cast<const multiboot_module*>(uintptr_t{info.mods_addr});
    for (uint32_t i = 0; i < info.mods_count; ++i) {
      if (modules[i].string != 0) spans.push_back(string_span(modules[i].string));
      spans.push_back({modules[i].mod_start, modules[i].mod_end});
    }
  }
  return spans;
}

// Runs the intake on a copy of the record and checks what every hand-over
// must satisfy; returns the free ranges in order.
std::vector<range> intake(multiboot_info info) {
  calls() = allocator_calls{};
  mb_memory_intake(&info, &test_allocator);

  const std::vector<range>& frees = calls().frees;
  for (lmm* allocator : calls().free_allocators) EXPECT_EQ(allocator, &test_allocator);
  const std::vector<range> excluded = exclusions_of(info);
  for (size_t i = 0; i < frees.size(); ++i) {
    const range& r = frees[i];
    EXPECT_LT(r.start, r.end) << "empty range #" << i;
    EXPECT_LE(r.end, TOP) << "range #" << i << " runs past the last address";
    if (i > 0) {
      EXPECT_LE(frees[i - 1].end, r.start) << "range #" << i << " not above its predecessor";
    }
    for (const range& x : excluded)
      if (x.start < x.end) {
        EXPECT_FALSE(r.start < x.end && x.start < r.end)
            << "range #" << i << " overlaps [" << std::hex << x.start << ", " << x.end << ")";
      }
  }
  return frees;
}

multiboot_info pc_record() {
  multiboot_info info{};
  info.flags = MULTIBOOT_MEMORY;
  info.mem_lower = 639;
  info.mem_upper = 64512;
  return info;
}

TEST(MbMemoryIntake, EmptiesTheAllocatorThenRegistersThreeRegionsCoveringTheAddressSpace) {
  intake(pc_record());

  const allocator_calls& record = calls();
  ASSERT_GE(record.order.size(), 4u);
  EXPECT_EQ(record.order[0], "reset");
  EXPECT_EQ(record.reset_allocator, &test_allocator);
  for (size_t i = 1; i <= 3; ++i) EXPECT_EQ(record.order[i], "region") << i;
  for (size_t i = 4; i < record.order.size(); ++i) EXPECT_EQ(record.order[i], "free") << i;

  struct expected_region {
    lmm_reg* reg;
    uint32_t start, size, flags, priority;
  };
  const expected_region table[] = {
      {&region_low, 0x0, 0x100000, LMM_BELOW_1MB | LMM_BELOW_16MB, 0xFFFFFFFE},
      {&region_mid, 0x100000, 0xF00000, LMM_BELOW_16MB, 0xFFFFFFFF},
      {&region_high, 0x1000000, 0xFEFFFFFF, 0, 0},
  };
  ASSERT_EQ(record.regions.size(), std::size(table));
  for (size_t i = 0; i < std::size(table); ++i) {
    const region_call& got = record.regions[i];
    EXPECT_EQ(got.allocator, &test_allocator) << i;
    EXPECT_EQ(got.reg, table[i].reg) << i;
    EXPECT_EQ(got.start, table[i].start) << i;
    EXPECT_EQ(got.size, table[i].size) << i;
    EXPECT_EQ(got.flags, table[i].flags) << i;
    EXPECT_EQ(got.priority, table[i].priority) << i;
  }
}

// Module tables of the rows live here: the test binary is linked at
// 0x08048000, above the upper memory of every row that has modules, so the
// table itself excludes nothing visible.
multiboot_module row_table[4];

// An address with nothing mapped: reading a module record there would crash.
constexpr uint32_t UNMAPPED = 0x00300000;

struct intake_case {
  const char* name;
  uint32_t flags;
  uint32_t mem_lower;
  uint32_t mem_upper;
  uint32_t mods_count;
  uint32_t mods_addr; // 0: the row's modules, in row_table
  std::vector<multiboot_module> modules;
  std::vector<range> expected;
};

const uint32_t M = MULTIBOOT_MEMORY;
const uint32_t MODS = MULTIBOOT_MEMORY | MULTIBOOT_MODS;

TEST(MbMemoryIntake, FreeRangesFollowTheRecord) {
  const intake_case table[] = {
      {"typical PC", M, 639, 64512, 0, 0, {}, {{0x500, 0x9FC00}, {END, 0x4000000}}},
      {"no lower hole", M, 1024, 64512, 0, 0, {}, {{0x500, 0x100000}, {END, 0x4000000}}},
      {"lower memory above 1 MiB", M, 4096, 64512, 0, 0, {}, {{0x500, 0x100000}, {END, 0x4000000}}},
      {"no lower memory", M, 0, 64512, 0, 0, {}, {{END, 0x4000000}}},
      {"upper memory ends inside the image", M, 639, 64, 0, 0, {}, {{0x500, 0x9FC00}}},
      {"module without string: only its body", MODS, 639, 64512, 1, 0,
       {{0x400000, 0x480000, 0, 0}},
       {{0x500, 0x9FC00}, {END, 0x400000}, {0x480000, 0x4000000}}},
      {"empty module: two adjacent ranges", MODS, 639, 64512, 1, 0,
       {{0x400000, 0x400000, 0, 0}},
       {{0x500, 0x9FC00}, {END, 0x400000}, {0x400000, 0x4000000}}},
      {"module ending below its start excludes nothing", MODS, 639, 64512, 1, 0,
       {{0x500000, 0x400000, 0, 0}},
       {{0x500, 0x9FC00}, {END, 0x500000}, {0x500000, 0x4000000}}},
      {"modules flag, count 0: table never read", MODS, 639, 64512, 0, UNMAPPED, {},
       {{0x500, 0x9FC00}, {END, 0x4000000}}},
      {"count without the modules flag: table never read", M, 639, 64512, 1, UNMAPPED, {},
       {{0x500, 0x9FC00}, {END, 0x4000000}}},
      {"module starting at the first cursor", MODS, 639, 64512, 1, 0,
       {{0x500, 0x1000, 0, 0}},
       {{0x1000, 0x9FC00}, {END, 0x4000000}}},
      {"module starting at the image end", MODS, 639, 64512, 1, 0,
       {{END, END + 0x1000, 0, 0}},
       {{0x500, 0x9FC00}, {END + 0x1000, 0x4000000}}},
      {"adjacent modules", MODS, 639, 64512, 2, 0,
       {{0x400000, 0x410000, 0, 0}, {0x410000, 0x420000, 0, 0}},
       {{0x500, 0x9FC00}, {END, 0x400000}, {0x420000, 0x4000000}}},
      {"overlapping modules, listed downward", MODS, 639, 64512, 2, 0,
       {{0x410000, 0x430000, 0, 0}, {0x400000, 0x420000, 0, 0}},
       {{0x500, 0x9FC00}, {END, 0x400000}, {0x430000, 0x4000000}}},
      {"module overlapping the image", MODS, 639, 64512, 1, 0,
       {{0x110000, 0x130000, 0, 0}},
       {{0x500, 0x9FC00}, {0x130000, 0x4000000}}},
      {"module beyond upper memory", MODS, 639, 64512, 1, 0,
       {{0x5000000, 0x5001000, 0, 0}},
       {{0x500, 0x9FC00}, {END, 0x4000000}}},
      {"module straddling the end of upper memory", MODS, 639, 64512, 1, 0,
       {{0x3FF0000, 0x4100000, 0, 0}},
       {{0x500, 0x9FC00}, {END, 0x3FF0000}}},
      {"upper memory just short of 4 GiB", M, 639, 0x3FFBFF, 0, 0, {},
       {{0x500, 0x9FC00}, {END, 0xFFFFFC00}}},
      {"upper memory reaching 4 GiB is clamped", M, 639, 0x3FFC00, 0, 0, {},
       {{0x500, 0x9FC00}, {END, TOP}}},
      {"upper memory whose KiB count wraps is clamped", M, 639, 0xFFFFFFFF, 0, 0, {},
       {{0x500, 0x9FC00}, {END, TOP}}},
  };
  ASSERT_GT(address_of(row_table), 0x4000000u);

  for (const intake_case& row : table) {
    SCOPED_TRACE(row.name);
    multiboot_info info{};
    info.flags = row.flags;
    info.mem_lower = row.mem_lower;
    info.mem_upper = row.mem_upper;
    info.mods_count = row.mods_count;
    info.mods_addr = row.mods_addr;
    if (row.mods_addr == 0 && !row.modules.empty()) {
      ASSERT_LE(row.modules.size(), std::size(row_table));
      std::copy(row.modules.begin(), row.modules.end(), row_table);
      info.mods_addr = address_of(row_table);
    }
    EXPECT_EQ(intake(info), row.expected);
  }
}

// A command line in the test binary's data lies above the image; upper
// memory is sized to reach past it.
char upper_line[] = "root=/dev/hda console=ttyS0 debug";

TEST(MbMemoryIntake, CommandLineAboveTheImageSplitsUpperMemoryAroundItAndItsNul) {
  const uint64_t line = address_of(upper_line);
  const uint64_t after_nul = line + sizeof upper_line; // the length plus the NUL
  const uint64_t upper_end = (after_nul | 0xFFFFF) + 1 + 0x100000;
  ASSERT_GT(line, END);
  ASSERT_LT(upper_end, TOP);

  struct cmdline_case {
    const char* name;
    uint32_t flags;
    uint32_t cmdline;
    std::vector<range> expected;
  };
  const cmdline_case table[] = {
      {"line given", M | MULTIBOOT_CMDLINE, address_of(upper_line),
       {{0x500, 0x9FC00}, {END, line}, {after_nul, upper_end}}},
      {"line address without the flag", M, address_of(upper_line),
       {{0x500, 0x9FC00}, {END, upper_end}}},
      {"flag with a null line", M | MULTIBOOT_CMDLINE, 0,
       {{0x500, 0x9FC00}, {END, upper_end}}},
  };
  for (const cmdline_case& row : table) {
    SCOPED_TRACE(row.name);
    multiboot_info info = pc_record();
    info.flags = row.flags;
    info.cmdline = row.cmdline;
    info.mem_upper = static_cast<uint32_t>(upper_end / 1024 - 1024);
    EXPECT_EQ(intake(info), row.expected);
  }
  EXPECT_STREQ(upper_line, "root=/dev/hda console=ttyS0 debug") << "the intake must not write";
}

// Real memory at a lower-memory address, for the strings the intake measures.
class LowerMemory : public ::testing::Test {
protected:
  static constexpr uintptr_t PAGE = 0x20000;

  void SetUp() override {
    void* p = mmap(reinterpret_cast<void*>(PAGE), 4096, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED || p != reinterpret_cast<void*>(PAGE)) {
      if (p != MAP_FAILED) munmap(p, 4096);
      GTEST_SKIP() << "cannot map a page at 0x" << std::hex << PAGE;
    }
    mapped = true;
  }
  void TearDown() override {
    if (mapped) munmap(reinterpret_cast<void*>(PAGE), 4096);
  }
  char* at(uint32_t address) { return reinterpret_cast<char*>(uintptr_t{address}); }

  bool mapped = false;
};

TEST_F(LowerMemory, CommandLineModuleTableStringsAndBodiesSplitTheLowerRange) {
  // Layout inside the page, and two bodies further up in lower memory.
  constexpr uint32_t LINE = 0x20010;   // "a b": [0x20010, 0x20014)
  constexpr uint32_t TABLE = 0x20100;  // 2 records: [0x20100, 0x20120)
  constexpr uint32_t STRING = 0x20200; // "mod0": [0x20200, 0x20205)
  std::strcpy(at(LINE), "a b");
  std::strcpy(at(STRING), "mod0");
  auto* modules = reinterpret_cast<multiboot_module*>(at(TABLE));
  modules[0] = {0x30000, 0x38000, STRING, 0};
  modules[1] = {0x50000, 0x50800, 0, 0};

  multiboot_info info = pc_record();
  info.flags = MULTIBOOT_MEMORY | MULTIBOOT_CMDLINE | MULTIBOOT_MODS;
  info.cmdline = LINE;
  info.mods_count = 2;
  info.mods_addr = TABLE;

  const std::vector<range> expected = {
      {0x500, 0x20010},   {0x20014, 0x20100}, {0x20120, 0x20200}, {0x20205, 0x30000},
      {0x38000, 0x50000}, {0x50800, 0x9FC00}, {END, 0x4000000},
  };
  EXPECT_EQ(intake(info), expected);
}

// A loader may put the record itself where a free range begins: after the
// line's NUL, the module table, a module's string or its body. The range's
// header then lands on flags and mem_lower; the scan must go on from what
// the loader wrote, module exclusions included.
TEST_F(LowerMemory, TheRecordAtTheStartOfAFreeRangeIsReadBeforeItIsOverwritten) {
  constexpr uint32_t LINE = 0x20000;   // "abc x=1": [0x20000, 0x20008)
  constexpr uint32_t TABLE = 0x20100;  // 1 record: [0x20100, 0x20110)
  constexpr uint32_t STRING = 0x20200; // "mod a=1": [0x20200, 0x20208)
  constexpr uint32_t BODY = 0x20400;   // [0x20400, 0x20480)
  const std::vector<range> expected = {
      {0x500, LINE},      {0x20008, TABLE},   {0x20110, STRING},  {0x20208, BODY},
      {0x20480, 0x9FC00}, {END, 0x4000000},
  };
  for (const uint32_t record_at : {0x20008u, 0x20110u, 0x20208u, 0x20480u}) {
    std::memset(at(0x20000), 0, 4096);
    std::strcpy(at(LINE), "abc x=1");
    std::strcpy(at(STRING), "mod a=1");
    *reinterpret_cast<multiboot_module*>(at(TABLE)) = {BODY, BODY + 0x80, STRING, 0};
    auto* info = reinterpret_cast<multiboot_info*>(at(record_at));
    *info = pc_record();
    info->flags = MULTIBOOT_MEMORY | MULTIBOOT_CMDLINE | MULTIBOOT_MODS;
    info->cmdline = LINE;
    info->mods_count = 1;
    info->mods_addr = TABLE;

    calls() = allocator_calls{};
    calls().writable = {PAGE, PAGE + 4096};
    mb_memory_intake(info, &test_allocator);
    EXPECT_EQ(calls().frees, expected) << std::hex << "record at 0x" << record_at;
    EXPECT_EQ(info->flags, 0u) << "the header did land on the record";
  }
}

TEST_F(LowerMemory, CommandLineAtTheStartOfTheLowerRangeIsSkipped) {
  // A module body ends exactly where the line begins: the cursor lands on
  // the line's first byte and must jump past it, not hand over [x, x).
  constexpr uint32_t LINE = 0x20000;
  constexpr uint32_t TABLE = 0x20800;
  std::strcpy(at(LINE), "k");
  auto* modules = reinterpret_cast<multiboot_module*>(at(TABLE));
  modules[0] = {0x500, LINE, 0, 0};

  multiboot_info info = pc_record();
  info.flags = MULTIBOOT_MEMORY | MULTIBOOT_CMDLINE | MULTIBOOT_MODS;
  info.cmdline = LINE;
  info.mods_count = 1;
  info.mods_addr = TABLE;

  const std::vector<range> expected = {
      {LINE + 2, TABLE}, {TABLE + 16, 0x9FC00}, {END, 0x4000000}};
  EXPECT_EQ(intake(info), expected);
}

} // namespace
