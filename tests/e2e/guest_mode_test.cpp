// The real image as a guest of the reference hypervisor: the contract, the start-up state, the queries, the frame-count boundary.
#include <gtest/gtest.h>

#include <sstream>

#include "e2e.h"
#include "run/introspect.h"
#include "judge/verdict.h"

using namespace tovrask;

namespace {

constexpr uint32_t user_mem_start = 0x1000000;

// The line of guest_startup's frame-count check in the kernel's source: the
// first of the two identical checks in boot/entry.cpp.
unsigned guest_assert_line() {
  std::istringstream src(e2e::slurp(TOVRASK_SOURCE_DIR "/kernel/boot/entry.cpp"));
  std::string line;
  for (unsigned n = 1; std::getline(src, line); ++n)
    if (line.find("assert(n_phys_frames > (USER_MEM_START/PAGE_SIZE));") != std::string::npos) return n;
  throw std::runtime_error("boot/entry.cpp has no frame-count check");
}

TEST(guest_mode, default_contract_passes_with_the_banner_as_the_only_text) {
  machine m(e2e::kernel(), machine_config{});
  const outcome& o = m.run();
  EXPECT_EQ(judge(o).verdict, verdict::pass) << judge(o).reason;
  EXPECT_EQ(o.end.reason, stop_reason::exit_hypercall);
  EXPECT_EQ(o.end.status, 0u);
  EXPECT_EQ(o.log, std::vector<std::string>{"BEGIN TEST: tovrask"});
  EXPECT_FALSE(o.name_announced) << "guest start-up announces nothing";
  EXPECT_FALSE(o.test_result) << "a passing run never comes back to test_main's caller";
  // The two hypercalls as the hypervisor saw them: EAX at the trap, and the
  // words on the stack.
  std::vector<hypercall_event> calls;
  for (auto& e : o.trace)
    if (auto* h = std::get_if<hypercall_event>(&e.detail)) calls.push_back(*h);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].operation, 3u) << "HV_OP_SET_HANDLER";
  EXPECT_EQ(calls[0].args, (std::vector<uint32_t>{14, m.symbol("test_fault_handler"), 1}));
  EXPECT_EQ(calls[1].operation, 1u) << "HV_OP_EXIT";
  EXPECT_EQ(calls[1].args, std::vector<uint32_t>{0});
}

TEST(guest_mode, test_main_gets_null_info_argc_2_kernel_guest_and_null_envp) {
  machine m(e2e::kernel(), machine_config{});
  ASSERT_TRUE(m.run_to("test_main"));
  test_main_args a = read_test_main_args(m);
  EXPECT_EQ(a.info, 0u);
  EXPECT_EQ(a.argc, 2u);
  EXPECT_EQ(a.envp, 0u);
  ASSERT_NE(a.argv, 0u);
  EXPECT_EQ(a.argv_strings, (std::vector<std::optional<std::string>>{"kernel", "-guest"}));
  EXPECT_EQ(m.read32(a.argv + 8), 0u) << "argv[2] is null";
}

// Independent of EBX: one region [0, 16 MiB), flags 0, priority 1, whose
// only free node runs from the image's end rounded up to 8 to 16 MiB.
TEST(guest_mode, malloc_lmm_holds_one_region_with_one_free_node_from_the_image_end) {
  for (uint32_t frames : {4100u, 8192u, 0x7FFFFFFFu}) {
    machine_config c;
    c.frames = frames;
    machine m(e2e::kernel(), c);
    ASSERT_TRUE(m.run_to("test_main"));
    uint32_t start = (m.symbol("kernel_end") + 7) & ~7u;
    auto regions = walk_lmm(m);
    ASSERT_EQ(regions.size(), 1u) << frames;
    auto& r = regions[0];
    EXPECT_EQ(r.record, m.symbol("guest_region"));
    EXPECT_EQ(r.min, 0u);
    EXPECT_EQ(r.max, user_mem_start);
    EXPECT_EQ(r.flags, 0u);
    EXPECT_EQ(r.priority, 1u);
    ASSERT_EQ(r.nodes.size(), 1u);
    EXPECT_EQ(r.nodes[0].address, start);
    EXPECT_EQ(r.nodes[0].size, user_mem_start - start);
    EXPECT_EQ(r.free, user_mem_start - start);
  }
}

struct contract {
  uint32_t frames, max_vaddr;
};

// After the run, in the stopped machine: hv_is_guest() 1, hv_maxvaddr() ECX
// unchanged, phys_frames() EBX - 3.
TEST(guest_mode, queries_answer_from_the_entry_registers) {
  const contract rows[] = {{8192, 0x01FFFFFF}, {4100, 0x12345678}, {0x80000002, 0xFFFFFFFF}, {0x10000, 0}};
  for (auto& row : rows) {
    machine_config c;
    c.frames = row.frames;
    c.max_vaddr = row.max_vaddr;
    machine m(e2e::kernel(), c);
    ASSERT_EQ(judge(m.run()).verdict, verdict::pass);
    EXPECT_EQ(m.call("hv_is_guest").value, 1u);
    EXPECT_EQ(m.call("hv_maxvaddr").value, row.max_vaddr);
    EXPECT_EQ(m.call("phys_frames").value, row.frames - 3);
  }
}

// With the guest flag cleared, hv_maxvaddr behaves as in host mode: it
// panics, and the call reports that instead of hanging.
TEST(guest_mode, hv_maxvaddr_in_host_mode_panics_and_the_call_says_so) {
  machine m(e2e::kernel(), machine_config{});
  m.run();
  m.write32(m.symbol("guest_mode"), 0);
  EXPECT_EQ(m.call("hv_is_guest").value, 0u);
  call_result r = m.call("hv_maxvaddr");
  EXPECT_FALSE(r.value);
  EXPECT_EQ(r.end.reason, stop_reason::spin) << r.end.detail;
  EXPECT_EQ(r.end.where, "spin_forever");
  EXPECT_EQ(r.end.caller, "panic");
  EXPECT_EQ(r.panic_message, "hv_maxvaddr() called in host mode");
  EXPECT_EQ(r.log, (std::vector<std::string>{"hv_maxvaddr() called in host mode", "hv_maxvaddr() called in host mode"}));
}

struct frames_row {
  uint32_t frames;
  verdict expected;
};

// n_phys_frames = EBX - 3 must exceed 4096 as a signed number.
TEST(guest_mode, frame_count_boundary) {
  const frames_row rows[] = {
      {4099, verdict::error}, {4100, verdict::pass},        {0, verdict::error},          {3, verdict::error},
      {2, verdict::error},    {0x80000002, verdict::pass},  {0x80000003, verdict::error}, {0xFFFFFFFF, verdict::error},
  };
  const std::string assertion = "boot/entry.cpp:" + std::to_string(guest_assert_line()) +
                                ": failed assertion `n_phys_frames > (USER_MEM_START/PAGE_SIZE)'";
  for (auto& r : rows) {
    machine_config c;
    c.frames = r.frames;
    machine m(e2e::kernel(), c);
    const outcome& o = m.run();
    judgement j = judge(o);
    EXPECT_EQ(j.verdict, r.expected) << std::hex << r.frames << ": " << j.reason;
    if (r.expected == verdict::pass) continue;
    // Part of panic's contract: the message directly, then as a console line.
    ASSERT_EQ(o.log.size(), 2u) << std::hex << r.frames;
    EXPECT_EQ(o.log[0], assertion);
    EXPECT_EQ(o.log[1], o.log[0]);
    EXPECT_EQ(o.end.reason, stop_reason::spin);
    EXPECT_EQ(o.end.caller, "panic");
    EXPECT_FALSE(o.test_main) << "stopped before the test";
    EXPECT_NE(j.reason.find(o.log[0]), std::string::npos) << "the verdict names the message";
    // panic disables interrupts before it prints: cli, emulated, comes first.
    ASSERT_FALSE(o.trace.empty());
    auto* first = std::get_if<emulated_event>(&o.trace.front().detail);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->instruction, "cli");
  }
}

} // namespace
