// QEMU outcomes judged and reported as the in-process machine's: the stop
// reasons, the verdicts, and the trace order.
#include <gtest/gtest.h>

#include "machine_outcome.h"
#include "qemu_run.h"
#include "run/report.h"
#include "run/verdict.h"

using namespace tovrask::qemu;

namespace {

qemu_outcome ended(end_kind kind) {
  qemu_outcome q;
  q.end = kind;
  q.end_eip = 0x104450;
  q.end_site = "spin_forever";
  q.record.end_detail = "why";
  q.test_main = test_main_call{0x10000, 1, 0x107000, 0, 0x103000, 0, 0, {"kernel"}};
  return q;
}

}  // namespace

TEST(QemuMachineOutcome, EndsBecomeStopReasonsAndVerdicts) {
  auto image = tovrask::elf_image::read_file(TOVRASK_IMAGE);
  struct row {
    end_kind end;
    tovrask::stop_reason reason;
    tovrask::verdict verdict;
  };
  const row rows[] = {
      {end_kind::spin, tovrask::stop_reason::spin, tovrask::verdict::error},
      {end_kind::triple_fault, tovrask::stop_reason::triple_fault, tovrask::verdict::crash},
      {end_kind::exited, tovrask::stop_reason::guest_exception, tovrask::verdict::crash},
      {end_kind::timeout, tovrask::stop_reason::time_limit, tovrask::verdict::timeout},
  };
  for (const auto& r : rows) {
    auto o = to_machine_outcome(ended(r.end), image);
    EXPECT_EQ(o.end.reason, r.reason) << to_string(r.end);
    EXPECT_EQ(o.end.eip, 0x104450u);
    EXPECT_EQ(o.end.where, "spin_forever");
    EXPECT_EQ(tovrask::judge(o).verdict, r.verdict) << to_string(r.end);
  }
}

TEST(QemuMachineOutcome, TraceInterleavesTestMainWithSimulatorCalls) {
  auto image = tovrask::elf_image::read_file(TOVRASK_IMAGE);
  auto q = ended(end_kind::spin);
  q.end_caller = "panic";
  for (uint32_t n : {8u, 2u, 2u}) q.ops.push_back({0x0C3A0000 + n, true, n, 0, 0, 0x103cb2, "sim_call+0x12", 0, {}});
  q.test_main->ops_before = 1;
  q.test_main->ops_before_return = 2;
  q.test_result = -1;
  auto o = to_machine_outcome(q, image);
  std::vector<std::string> order;
  for (const auto& e : o.trace) {
    if (auto* s = std::get_if<tovrask::sim_call_event>(&e.detail)) order.push_back("op " + std::to_string(s->code & 0xF));
    if (auto* t = std::get_if<tovrask::test_event>(&e.detail)) order.push_back(t->what);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"op 8", "test_main entered", "op 2", "test_main returned", "op 2"}));
  EXPECT_EQ(o.trace[1].where, "test_main");
  EXPECT_EQ(o.end.detail, "spin at spin_forever, called from panic");
  EXPECT_EQ(o.end.caller, "panic");
  EXPECT_EQ(o.test_result, -1);
}

TEST(QemuMachineOutcome, TheDefaultHostRunIsJudgedLikeTheMachinesRuns) {
  run_options options;
  options.kernel = TOVRASK_IMAGE;
  auto o = run_on_qemu(options);
  auto j = tovrask::judge(o);
  // QEMU's own record rides in the outcome: how it was started and ended,
  // and the machine as its loader handed it over.
  ASSERT_TRUE(o.qemu);
  EXPECT_EQ(o.qemu->end_kind, "spin");
  ASSERT_FALSE(o.qemu->command.empty());
  EXPECT_EQ(o.qemu->command[0], options.qemu_program);
  EXPECT_TRUE(o.qemu->entry.reached);
  EXPECT_EQ(o.qemu->entry.eax, 0x2BADB002u);
  // Bare hardware has no hypercall gate: the run ends on the double-fault
  // screen after the banner, the expected end of a host run.
  EXPECT_EQ(j.verdict, tovrask::verdict::host_end) << j.reason;
  EXPECT_EQ(o.mode, tovrask::boot_mode::host);
  EXPECT_EQ(o.screen.size(), 4000u);
  EXPECT_EQ(o.end.reason, tovrask::stop_reason::spin);
  EXPECT_EQ(o.end.where.substr(0, 20), "double_fault_handler");
  ASSERT_TRUE(o.test_main);
  EXPECT_EQ(o.kernel_name, std::string(TOVRASK_IMAGE));
  std::string text = tovrask::text_report(o, j);
  EXPECT_NE(text.find("BEGIN TEST: tovrask"), std::string::npos) << text;
  // name, test_main entered, banner, the double fault's delivery, its text
  ASSERT_EQ(o.trace.size(), 5u);
  auto* d = std::get_if<tovrask::idt_event>(&o.trace[3].detail);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->delivered, 8u);
  EXPECT_EQ(d->frame.size(), 4u);
  EXPECT_EQ(o.trace[3].where, "test_trigger_fault+0xe");
}
