// Both start-up paths: what they record, what they call and in which order.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <regex>

#include "boot/startup.h"
#include "malloc/malloc_lmm.h"
#include "support/seams.h"
#include "test/hypercall.h"

namespace {

void record(const char* format, ...) __attribute__((format(printf, 1, 2)));
void record(const char* format, ...) {
  char text[160];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  seam::events().emplace_back(text);
}

// Only the address is compared, so a region other than guest_region shows up as "?" in the event
// text.
const char* region_name(const lmm_reg* reg) { return reg == &guest_region ? "guest_region" : "?"; }

// What the parser seam hands back, per test.
struct {
  int argc = 1;
  char* argv[4] = {const_cast<char*>("kernel"), nullptr};
  char* envp[2] = {nullptr};
} parsed;

struct test_main_call {
  multiboot_info* info;
  int argc;
  // Copies of the words, so the checks don't depend on the vector outliving the start-up call.
  std::vector<std::string> argv;
  bool argv_terminated;
  char** envp;
};
std::vector<test_main_call> test_main_calls;

// The loader's record as the intake and the parser were given it, and a
// record the intake seam overwrites as the allocator might.
multiboot_info intake_saw, parse_saw;
multiboot_info* scribble_on = nullptr;

} // namespace

// Seams for the callees of the start-up routines.
extern "C" {
void lmm_reset(lmm* l) { record("lmm_reset %s", l == &malloc_lmm ? "malloc_lmm" : "?"); }
void lmm_add_region(lmm*, lmm_reg* reg, vm_offset_t start, uint32_t size, uint32_t flags, uint32_t priority) {
  record("lmm_add_region %s 0x%x 0x%x %u %u", region_name(reg), start, size, flags, priority);
}
void lmm_add_free(lmm*, vm_offset_t block, uint32_t size) { record("lmm_add_free 0x%x 0x%x", block, size); }
void lmm_remove_free(lmm*, vm_offset_t block, uint32_t size) { record("lmm_remove_free 0x%x 0x%x", block, size); }
void mb_memory_intake(const multiboot_info* info, lmm* l) {
  record("mb_memory_intake %s", l == &malloc_lmm ? "malloc_lmm" : "?");
  // What the first free range's header does to a record at its start.
  if (scribble_on) std::memset(scribble_on, 0xA5, 12);
  // Copied after the overwrite above, so a start-up that passed the loader's own record instead of
  // a copy would leave 0xA5 bytes here.
  intake_saw = *info;
}
void parse_cmdline(const multiboot_info* info, int* argc, char*** argv, char*** envp) {
  record("parse_cmdline");
  parse_saw = *info;
  *argc = parsed.argc;
  *argv = parsed.argv;
  *envp = parsed.envp;
}
int test_main(multiboot_info* info, int argc, char** argv, char** envp) {
  test_main_call call{info, argc, {}, false, envp};
  // Stops at eight words so that a vector without its null can't run on for ever; the entry after
  // the last word collected then decides argv_terminated. argv itself must not be null.
  for (int i = 0; i < 8 && argv[i]; ++i) call.argv.emplace_back(argv[i]);
  call.argv_terminated = argv[call.argv.size()] == nullptr;
  test_main_calls.push_back(call);
  record("test_main");
  return -1;
}
}

namespace {

// The line number is left open, so edits that move the assertion within its source don't break the
// match.
const std::regex frames_assertion(
    R"(^boot/entry\.cpp:[0-9]+: failed assertion `n_phys_frames > \(USER_MEM_START/PAGE_SIZE\)'$)");

// Clears what start-up leaves in globals; otherwise a guest_mode set by a guest test could still
// be read in a host test. Assigning {} to parsed brings back its default of one word, "kernel".
void reset_all() {
  seam::reset();
  test_main_calls.clear();
  n_phys_frames = 0;
  guest_mode = 0;
  guest_max_vaddr = 0;
  parsed = {};
  scribble_on = nullptr;
}

// The frame count is the first argument minus 3: 0x4004 gives 0x4001. Free memory runs from
// TEST_KERNEL_END, 0x11f2c4, to the region's end at 0x1000000, which is 0xee0d3c bytes. The vector
// is fixed on this path, so parse_cmdline must not appear among the events.
TEST(GuestStartup, SetsUpOneRegionAndRunsTheTestWithTheFixedVector) {
  reset_all();
  guest_startup(0x4003 + 1, 0xBFFFFFFF);
  const char* end = "0x11f2c4";
  EXPECT_EQ(seam::events(),
            (std::vector<std::string>{"lmm_reset malloc_lmm", "lmm_add_region guest_region 0x0 0x1000000 0 1",
                                      std::string("lmm_add_free ") + end + " 0xee0d3c", "test_main"}));
  EXPECT_EQ(0x1000000u - TEST_KERNEL_END, 0xEE0D3Cu);
  ASSERT_EQ(test_main_calls.size(), 1u);
  const test_main_call& call = test_main_calls[0];
  EXPECT_EQ(call.info, nullptr);
  EXPECT_EQ(call.argc, 2);
  EXPECT_EQ(call.argv, (std::vector<std::string>{"kernel", "-guest"}));
  EXPECT_TRUE(call.argv_terminated);
  EXPECT_EQ(call.envp, nullptr);
  EXPECT_EQ(phys_frames(), 0x4001);
  EXPECT_EQ(hv_is_guest(), 1);
  EXPECT_EQ(hv_maxvaddr(), 0xBFFFFFFFu);
}

// More than 4096 frames are needed: 4099 - 3 = 4096 fails and 4100 - 3 = 4097 passes. The count is
// signed, so 0x80000002 gives the largest int, 0x7FFFFFFF, and passes, while 0x80000003 gives a
// negative count and fails, as do 0 and 2.
TEST(GuestStartup, FrameCountBoundary) {
  const struct {
    uint32_t ebx;
    bool passes;
  } cases[] = {{0, false},          {3, false},          {4099, false},       {4100, true},
               {0x80000002, true},  {0x80000003, false}, {0xFFFFFFFF, false}, {2, false}};
  for (const auto& c : cases) {
    reset_all();
    auto message = seam::catch_panic([&] { guest_startup(c.ebx, 0x1234); });
    if (c.passes) {
      EXPECT_FALSE(message) << c.ebx;
      EXPECT_EQ(phys_frames(), static_cast<int>(c.ebx - 3)) << c.ebx;
      continue;
    }
    ASSERT_TRUE(message) << c.ebx;
    EXPECT_TRUE(std::regex_match(*message, frames_assertion)) << *message;
    // Stopped before anything of the allocator was touched.
    EXPECT_EQ(seam::events().front(), "cli") << c.ebx;
    // A mode still 0 shows that the frame check comes before the guest flag is set.
    EXPECT_EQ(guest_mode, 0);
    EXPECT_TRUE(test_main_calls.empty());
  }
}

TEST(HostMode, MaxVaddrQueryStopsTheKernel) {
  reset_all();
  auto message = seam::catch_panic([] { hv_maxvaddr(); });
  ASSERT_TRUE(message);
  EXPECT_EQ(*message, "hv_maxvaddr() called in host mode");
  EXPECT_EQ(hv_is_guest(), 0);
}

// mem_upper counts the KiB above 1 MiB, so the frame count is (mem_upper + 1024) / 4: 64512 gives
// 65536 / 4 = 16384.
multiboot_info memory_record(uint32_t flags, uint32_t mem_upper) {
  multiboot_info info{};
  info.flags = flags;
  info.mem_lower = 639;
  info.mem_upper = mem_upper;
  return info;
}

// The two removals follow the intake because they take ranges back out of what it added: the first
// 1 MiB, and everything from 16 MiB up to 0xfffffff8. The parser precedes the announcement, which
// uses its argv[0]. CR0 gains bit 2 alone: 0x60000011 | 0x4 = 0x60000015.
TEST(HostStartup, RunsItsStepsInOrder) {
  reset_all();
  multiboot_info info = memory_record(MULTIBOOT_MEMORY, 64512);
  seam::cpu().cr0 = 0x60000011; // CD, NW, ET, PE: only EM may be added
  host_startup(&info);
  EXPECT_EQ(seam::events(),
            (std::vector<std::string>{
                "mb_memory_intake malloc_lmm", "lmm_remove_free 0x0 0x100000",
                "lmm_remove_free 0x1000000 0xfefffff8", "parse_cmdline", "sim 8 kernel", "cr0 <- 0x60000015",
                "out8 0x20 0x11", "out8 0x21 0x20", "out8 0x21 0x4", "out8 0x21 0x1", "out8 0xa0 0x11",
                "out8 0xa1 0x28", "out8 0xa1 0x2", "out8 0xa1 0x1", "out8 0x20 0x20", "out8 0xa0 0x20",
                "out8 0xa1 0x0", "out8 0x21 0x0", "test_main"}));
  EXPECT_EQ(phys_frames(), 16384);
  EXPECT_EQ(hv_is_guest(), 0);
  ASSERT_EQ(test_main_calls.size(), 1u);
  EXPECT_EQ(test_main_calls[0].info, &info);
  EXPECT_EQ(test_main_calls[0].argc, 1);
  EXPECT_EQ(test_main_calls[0].argv, std::vector<std::string>{"kernel"});
  EXPECT_EQ(test_main_calls[0].envp, parsed.envp);
}

// The loader may put the record where a free range begins; the intake's
// first hand-over then overwrites it. The intake and the parser read what
// the loader wrote, and test_main still gets the loader's pointer.
TEST(HostStartup, ReadsTheRecordBeforeAnythingIsFreed) {
  reset_all();
  multiboot_info info = memory_record(MULTIBOOT_MEMORY | MULTIBOOT_CMDLINE | MULTIBOOT_MODS, 64512);
  info.cmdline = 0x9058;
  info.mods_count = 2;
  info.mods_addr = 0x9080;
  // Saved before the call, since info itself is overwritten while host_startup runs.
  const multiboot_info loader_wrote = info;
  // The 12 bytes overwritten cover flags, mem_lower and mem_upper, the record's first three
  // fields, so a missing copy shows in those three.
  scribble_on = &info;
  host_startup(&info);
  for (const multiboot_info* saw : {&intake_saw, &parse_saw}) {
    EXPECT_EQ(saw->flags, loader_wrote.flags);
    EXPECT_EQ(saw->mem_lower, loader_wrote.mem_lower);
    EXPECT_EQ(saw->mem_upper, loader_wrote.mem_upper);
    EXPECT_EQ(saw->cmdline, loader_wrote.cmdline);
    EXPECT_EQ(saw->mods_count, loader_wrote.mods_count);
    EXPECT_EQ(saw->mods_addr, loader_wrote.mods_addr);
  }
  ASSERT_EQ(test_main_calls.size(), 1u);
  EXPECT_EQ(test_main_calls[0].info, &info);
}

TEST(HostStartup, NoArgumentWordsAnnounceANullName) {
  reset_all();
  // Changed after reset_all(), which would restore the default word.
  parsed.argc = 0;
  parsed.argv[0] = nullptr;
  multiboot_info info = memory_record(MULTIBOOT_MEMORY | MULTIBOOT_CMDLINE, 64512);
  host_startup(&info);
  EXPECT_NE(std::find(seam::events().begin(), seam::events().end(), "sim 8 (null)"), seam::events().end());
}

// 15363 + 1024 = 16387 KiB, which divides down to 4096 frames, one too few; 15364 gives exactly
// 4097. 0xFFFFFC00 + 1024 wraps to 0 in 32 bits, so a huge size is refused as too small.
TEST(HostStartup, StopsUnlessTheLoaderDescribedEnoughMemory) {
  const std::regex flags_assertion(R"(^boot/entry\.cpp:[0-9]+: failed assertion `info->flags & MULTIBOOT_MEMORY'$)");
  const struct {
    uint32_t flags;
    uint32_t mem_upper;
    const std::regex* message; // null: passes
  } cases[] = {
      {MULTIBOOT_MEMORY, 15363, &frames_assertion}, // 4096 frames
      {MULTIBOOT_MEMORY, 15364, nullptr},           // 4097 frames
      {MULTIBOOT_CMDLINE | MULTIBOOT_MODS, 64512, &flags_assertion},
      {0, 64512, &flags_assertion},
      {MULTIBOOT_MEMORY, 0xFFFFFC00, &frames_assertion}, // wraps to 0 frames
  };
  for (const auto& c : cases) {
    reset_all();
    multiboot_info info = memory_record(c.flags, c.mem_upper);
    auto message = seam::catch_panic([&] { host_startup(&info); });
    if (!c.message) {
      EXPECT_FALSE(message) << c.mem_upper;
      EXPECT_EQ(phys_frames(), 4097);
      continue;
    }
    ASSERT_TRUE(message) << c.flags << " " << c.mem_upper;
    EXPECT_TRUE(std::regex_match(*message, *c.message)) << *message;
    EXPECT_EQ(seam::events().front(), "cli") << "the allocator must be untouched";
  }
}

} // namespace
