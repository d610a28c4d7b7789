// QEMU runs judged and reported as the in-process machine's: the stop
// reasons and the verdicts of each way QEMU ends, and a whole run.
#include <gtest/gtest.h>

#include "qemu_end.h"
#include "qemu_run.h"
#include "judge/report.h"
#include "judge/verdict.h"

using namespace tovrask::qemu;

namespace {

tovrask::outcome ended(end_kind kind, const std::optional<std::string>& caller = std::nullopt) {
  tovrask::outcome o;
  o.mode = tovrask::boot_mode::host;
  o.end = stop_of(kind, 0x104450, "spin_forever", "why", caller);
  o.test_main = tovrask::test_main_args{0x10000, 1, 0x107000, 0, {"kernel"}};
  return o;
}

}  // namespace

TEST(QemuMachineOutcome, EndsBecomeStopReasonsAndVerdicts) {
  struct row {
    end_kind end;
    tovrask::stop_reason reason;
    std::string detail;
    tovrask::verdict verdict;
  };
  const row rows[] = {
      {end_kind::spin, tovrask::stop_reason::spin, "spin at spin_forever", tovrask::verdict::error},
      {end_kind::triple_fault, tovrask::stop_reason::triple_fault, "triple fault: QEMU reset the processor (why)", tovrask::verdict::crash},
      {end_kind::exited, tovrask::stop_reason::guest_exception, "QEMU ended: why", tovrask::verdict::crash},
      {end_kind::timeout, tovrask::stop_reason::time_limit, "why", tovrask::verdict::timeout},
  };
  for (const auto& r : rows) {
    auto o = ended(r.end);
    EXPECT_EQ(o.end.reason, r.reason) << to_string(r.end);
    EXPECT_EQ(o.end.detail, r.detail) << to_string(r.end);
    EXPECT_EQ(o.end.eip, 0x104450u);
    EXPECT_EQ(o.end.where, "spin_forever");
    EXPECT_FALSE(o.end.caller);
    EXPECT_EQ(tovrask::judge(o).verdict, r.verdict) << to_string(r.end);
  }
}

TEST(QemuMachineOutcome, ASpinAtAFunctionsStartNamesItsCaller) {
  auto o = ended(end_kind::spin, "panic");
  EXPECT_EQ(o.end.detail, "spin at spin_forever, called from panic");
  EXPECT_EQ(o.end.caller, "panic");
}

TEST(QemuMachineOutcome, TheDefaultHostRunIsJudgedLikeTheMachinesRuns) {
  run_options options;
  options.kernel = TOVRASK_IMAGE;
  auto o = run_qemu(options);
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
