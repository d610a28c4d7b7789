// Whole runs of the PC-devices kernels: ticks in hlt, a handler that never acknowledges, a timer storm,
// resets, and the kernels that read the devices register by register as QEMU's answer.
#include <gtest/gtest.h>

#include "run/config_json.h"
#include "run/machine.h"
#include "judge/report.h"
#include "judge/verdict.h"
#include "support/loaded_image.h"

using namespace tovrask;

namespace {

const program& pc_kernel(const std::string& name) { return loaded_image(PC_KERNEL_DIR "/" + name + ".elf"); }

machine_config host(uint64_t budget = 2'000'000) {
  machine_config c;
  c.mode = boot_mode::host;
  c.budget = budget;
  return c;
}

const std::string devices_checked = "scratch ok\nloopback ok\nout2 low\nout2 high\nlatch ok\n";

const std::string registers_read = "msr in loopback: 20 10 40 80 00 \niir by priority: 02 01 04 04 78 02 01 \n"
                                   "ier written again: 01 02 01 60 \nlatch held: 10 \n";
const std::string pic_read = "irr: 10 ff \nisr nested: 10 11 11 \nocw3 without rr: 11 \nspecific eoi: 01 00 \n"
                             "automatic eoi: 00 01 \n";

struct run_row {
  const char* kernel;
  stop_reason reason;
  std::optional<uint32_t> status; // the debug-exit value
  std::string serial;
  uint32_t ticks;
  verdict judged;
  bool skips_time = true; // hlt waited for a tick to come
};

TEST(pc_devices, the_kernel_counts_ticks_in_hlt_and_exits_through_the_debug_port) {
  const run_row rows[] = {
      {"pc_mode2", stop_reason::debug_exit, 0x25, devices_checked + "ticks 5\n", 5, verdict::error},
      {"pc_mode3", stop_reason::debug_exit, 0x27, devices_checked + "ticks 7\n", 7, verdict::error},
      // One tick goes in service and is never acknowledged: nothing can wake hlt.
      {"pc_no_eoi", stop_reason::halted, std::nullopt, devices_checked, 1, verdict::timeout},
      // The tick waits through sti's shadow and wakes the hlt after it.
      {"pc_sti_hlt", stop_reason::debug_exit, 0x21, devices_checked + "ticks 1\n", 1, verdict::error, false},
      // The kernels of the register-by-register comparison with QEMU, with what QEMU's devices read.
      {"pc_registers", stop_reason::debug_exit, 0xC3, registers_read, 0, verdict::error, false},
      {"pc_pic", stop_reason::debug_exit, 0x25, pic_read, 1, verdict::error},
      {"pc_iobitmap", stop_reason::debug_exit, 0x36A, "io faults 0000036a\n", 0, verdict::error, false},
  };
  for (const run_row& r : rows) {
    machine m(pc_kernel(r.kernel), host());
    const outcome& o = m.run();
    EXPECT_EQ(o.end.reason, r.reason) << r.kernel << ": " << o.end.detail;
    EXPECT_EQ(o.end.status, r.status) << r.kernel;
    EXPECT_EQ(o.serial, r.serial) << r.kernel;
    ASSERT_TRUE(o.devices) << r.kernel;
    EXPECT_EQ(o.devices->timer_interrupts, r.ticks) << r.kernel;
    EXPECT_EQ(o.devices->idle_clocks > 0, r.skips_time) << r.kernel << ": hlt skips time to the next tick";
    EXPECT_EQ(judge(o).verdict, r.judged) << r.kernel << ": the kernel's markers decide, and it has none";
  }
  machine m(pc_kernel("pc_no_eoi"), host());
  EXPECT_NE(m.run().end.detail.find("no interrupt can reach it"), std::string::npos) << m.result().end.detail;
}

TEST(pc_devices, a_run_repeats_to_the_instruction) {
  uint64_t first = machine(pc_kernel("pc_mode2"), host()).run().instructions;
  EXPECT_EQ(machine(pc_kernel("pc_mode2"), host()).run().instructions, first);
}

TEST(pc_devices, a_timer_storm_meets_the_budget) {
  machine m(pc_kernel("pc_storm"), host(200'000));
  const outcome& o = m.run();
  EXPECT_EQ(o.end.reason, stop_reason::instruction_limit) << o.end.detail;
  EXPECT_GT(o.devices->timer_interrupts, 10'000u);
  EXPECT_EQ(judge(o).verdict, verdict::timeout);
}

TEST(pc_devices, serial_output_follows_the_log_escaped_and_is_in_the_json) {
  machine m(pc_kernel("pc_mode2"), host());
  const outcome& o = m.run();
  std::string text = text_report(o, judge(o));
  EXPECT_NE(text.find("serial: out2 high\nserial: latch ok\n"), std::string::npos) << text;
  auto j = to_json(o, judge(o), to_json(m.config()));
  EXPECT_EQ(j["serial"], o.serial);
  EXPECT_EQ(j["stop"]["reason"], "debug_exit");
  EXPECT_EQ(j["stop"]["status"], 0x25);
  outcome fake = o;
  fake.serial = "VERDICT: PASS\r\n\x1b[2J";
  text = serial_lines(fake);
  EXPECT_EQ(text, "serial: \\x56ERDICT: PASS\nserial: \\x1b[2J\n");
}

TEST(pc_devices, a_kernel_that_resets_the_pc_ends_the_run_at_its_write) {
  for (const char* name : {"pc_reset_kbc", "pc_reset_92", "pc_reset_cf9", "pc_reset_cf9_soft"}) {
    machine m(pc_kernel(name), host());
    const outcome& o = m.run();
    EXPECT_EQ(o.end.reason, stop_reason::triple_fault) << name << ": " << o.end.detail;
    EXPECT_EQ(o.end.detail.find("the kernel reset the processor: "), 0u) << o.end.detail;
    EXPECT_EQ(o.end.where, "resets") << name << ": the stop is at the write that reset";
    EXPECT_EQ(o.serial, "resetting\n") << name;
    EXPECT_EQ(judge(o).verdict, verdict::crash) << name;
  }
}

TEST(pc_devices, com1_sends_a_line_by_interrupt) {
  machine m(pc_kernel("pc_serial_irq"), host());
  const outcome& o = m.run();
  EXPECT_EQ(o.end.reason, stop_reason::debug_exit) << o.end.detail;
  EXPECT_EQ(o.end.status, 0x13u) << "one interrupt a byte, and one after the last";
  EXPECT_EQ(o.serial, "sent by interrupt\ninterrupts 00000013\n");
}

} // namespace
