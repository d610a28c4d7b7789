// Every processor event in host mode reaches double_fault_handler through the kernel's IDT (or shuts the
// processor down without gate 8); a returning test_main paints the kernel-return screen.
#include "host.h"
#include "run/host_faults.h"

using namespace tovrask;

namespace {

struct expectation {
  const char* fault;
  verdict judged;
  const char* history; // of the delivery; "" when nothing is delivered
  const char* saved;   // the EIP the double fault saved: symbol[+offset]
  bool banner;         // the test printed its banner first
  const char* screen;  // the text painted; "" for a blank screen
  const char* spin;    // the function the run ends in; "" for a triple fault
};

const expectation rows[] = {
    {"none", verdict::host_end, "int 0xde -> #GP -> #GP -> #DF", "test_trigger_fault+0xe", true, "Double fault! ", "double_fault_handler"},
    {"breakpoint", verdict::crash, "#BP -> #GP -> #GP -> #DF", "test_main", false, "Double fault! ", "double_fault_handler"},
    {"invalid-opcode", verdict::crash, "#UD -> #GP -> #GP -> #DF", "test_main", false, "Double fault! ", "double_fault_handler"},
    {"x87", verdict::crash, "#NM -> #GP -> #GP -> #DF", "test_main", false, "Double fault! ", "double_fault_handler"},
    // Contributory after contributory: the double fault comes one step sooner.
    {"general-protection", verdict::crash, "#GP -> #GP -> #DF", "test_main+0x4", false, "Double fault! ", "double_fault_handler"},
    {"divide-error", verdict::crash, "#DE -> #GP -> #DF", "test_main+0x2", false, "Double fault! ", "double_fault_handler"},
    {"no-double-fault-gate", verdict::crash, "int 0xde -> #GP -> #GP -> #DF -> #GP -> triple fault", "", true, "", ""},
    {"test-main-returns", verdict::fail, "", "", false, "Kernel cannot return()! ", "kernel_entry"},
};

const host_fault_row& row_of(const std::vector<host_fault_row>& matrix, const char* name) {
  for (auto& r : matrix)
    if (r.fault->name == name) return r;
  throw std::out_of_range(name);
}

TEST(host_faults, every_event_ends_where_the_idt_sends_it) {
  static const auto matrix = host_fault_matrix(e2e::kernel(), e2e::host_config());
  ASSERT_EQ(matrix.size(), std::size(rows));
  const auto& symbols = e2e::kernel().image.symbols();
  for (auto& x : rows) {
    const host_fault_row& r = row_of(matrix, x.fault);
    const outcome& o = r.result;
    EXPECT_EQ(r.judged.verdict, x.judged) << x.fault << ": " << r.judged.reason;
    EXPECT_TRUE(r.as_expected) << x.fault;

    std::vector<std::string> log;
    if (x.banner) log.push_back("BEGIN TEST: tovrask");
    if (*x.spin && std::string(x.spin) == "double_fault_handler") log.push_back("\n***** Double fault!\n");
    EXPECT_EQ(o.log, log) << x.fault;
    EXPECT_EQ(o.screen, *x.screen ? e2e::painted_screen(x.screen) : e2e::blank_screen()) << x.fault;

    const idt_event* d = nullptr;
    for (auto& e : o.trace)
      if (auto* i = std::get_if<idt_event>(&e.detail)) d = i;
    if (!*x.history) {
      EXPECT_EQ(d, nullptr) << x.fault;
    } else {
      ASSERT_NE(d, nullptr) << x.fault;
      EXPECT_EQ(d->history, x.history) << x.fault;
    }
    if (*x.saved) {
      ASSERT_EQ(d->frame.size(), 4u) << x.fault;
      EXPECT_EQ(symbols.describe(d->frame[1]), x.saved) << x.fault;
      EXPECT_EQ(d->frame[0], 0u) << x.fault << ": the double fault's error code";
      EXPECT_EQ(d->frame[2], 0x10u) << x.fault;
    }
    if (*x.spin) {
      EXPECT_EQ(o.end.reason, stop_reason::spin) << x.fault;
      EXPECT_EQ(o.end.where.substr(0, o.end.where.find('+')), x.spin) << x.fault;
    } else {
      EXPECT_EQ(o.end.reason, stop_reason::triple_fault) << x.fault << ": " << o.end.detail;
    }
  }
}

TEST(host_faults, a_returning_test_main_is_a_fail_with_its_value) {
  static const auto matrix = host_fault_matrix(e2e::kernel(), e2e::host_config());
  const host_fault_row& r = row_of(matrix, "test-main-returns");
  EXPECT_EQ(r.result.test_result, -1);
  EXPECT_EQ(r.judged.reason, "test_main returned -1: the kernel-return screen");
}

// x87 instructions fault only because start-up set CR0.EM. The trap
// replaced by fld1: with EM, #NM and the double fault after the banner;
// with EM cleared again at that point, fld1 runs and the store after it
// is reached (a write to memory this PC does not have).
TEST(host_faults, x87_faults_only_with_cr0_em_set) {
  for (bool em : {true, false}) {
    machine_config c = e2e::host_config();
    c.patches.push_back(parse_patch("test_trigger_fault+0xe=d9e8", e2e::kernel().image.symbols()));
    machine m(e2e::kernel(), c);
    ASSERT_TRUE(m.run_to("test_trigger_fault"));
    ASSERT_EQ(m.read(reg::cr0) & 4, 4u);
    if (!em) m.call("set_cr0", {m.read(reg::cr0) & ~4u});
    const outcome& o = m.run();
    if (em) {
      EXPECT_EQ(judge(o).verdict, verdict::host_end) << judge(o).reason;
      EXPECT_NE(judge(o).reason.find("#NM -> #GP -> #GP -> #DF at test_trigger_fault+0xe"), std::string::npos) << judge(o).reason;
    } else {
      EXPECT_EQ(o.end.reason, stop_reason::unmapped_access) << o.end.detail;
      EXPECT_EQ(o.end.detail, "write to physical 0x37373737, which no memory backs");
      EXPECT_EQ(o.end.where.substr(0, 18), "test_trigger_fault") << "the engine reports the block, not the store, as the place";
    }
  }
}

} // namespace
