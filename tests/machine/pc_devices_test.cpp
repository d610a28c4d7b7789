// The PC's timer, COM1 and debug-exit port: the devices on their own (counts, outputs, registers) and
// whole runs of the PC-devices kernel (ticks in hlt, a handler that never acknowledges, a timer storm).
#include <gtest/gtest.h>

#include "host/pic8259.h"
#include "host/pit8254.h"
#include "host/reset_ports.h"
#include "host/uart16550.h"
#include "run/machine.h"
#include "run/report.h"
#include "run/verdict.h"
#include "support/loaded_image.h"

using namespace tovrask;

namespace {

// Drives the PC's devices through port reads and writes as a guest would, then runs small kernels
// and checks how the runs end. The timer tests move a clock by hand, which the device reads
// through a callback, so no result depends on real time. Order matters at the ports: a control
// byte must come before the count bytes it describes, and the interrupt controller and the UART
// also read a write by what came before it. The whole runs build a machine from a kernel image and
// a budget, then compare the stop reason, serial text, timer interrupts and verdict.
struct timer_on_a_clock {
  uint64_t now = 0;
  // The callback captures this, so the object must stay where it was built: a copy's timer could
  // go on reading the first object's clock.
  pit8254 pit{[this] { return now; }};
  void out(uint16_t port, uint8_t v) { pit.out(port, 1, v); }
  uint8_t in(uint16_t port) { return static_cast<uint8_t>(pit.in(port, 1)); }
  uint16_t read16(uint16_t port) { return static_cast<uint16_t>(in(port) | in(port) << 8); }
};

struct count_row {
  const char* what;
  uint8_t control; // channel 0, low then high byte
  uint16_t count;
  uint64_t at;     // clocks after the count was written
  uint16_t value;  // read with a latch command
  bool out;        // channel 0's output (read-back status bit 7)
};

// With a count of 100, modes 0 and 2 fall by one a clock, and mode 2 starts over each 100: at 130
// it reads 100 - 30 = 70. Mode 3 falls by two and runs through the count once per half: at 20 it
// reads 100 - 40 = 60, and at 60, ten clocks into the low half, 100 - 20 = 80.
TEST(pit8254, each_mode_counts_and_drives_its_output_by_the_clock) {
  const count_row rows[] = {
      {"mode 0 counting", 0x30, 100, 40, 60, false},
      {"mode 0 at terminal count", 0x30, 100, 100, 0, true},
      {"mode 0 wraps and stays high", 0x30, 100, 101, 0xFFFF, true},
      {"mode 2 first period", 0x34, 100, 10, 90, true},
      {"mode 2 low at count 1", 0x34, 100, 99, 1, false},
      {"mode 2 reloaded", 0x34, 100, 130, 70, true},
      {"mode 3 first half high", 0x36, 100, 20, 60, true},
      {"mode 3 second half low", 0x36, 100, 60, 80, false},
      {"mode 6 is mode 2", 0x3C, 100, 10, 90, true},
      {"a written 0 counts 65536", 0x34, 0, 1, 0xFFFF, true},
  };
  for (const count_row& r : rows) {
    timer_on_a_clock t;
    // A start other than zero shows that the count runs from its write and not from the clock's
    // origin.
    t.now = 1000;
    t.out(pit8254::control, r.control);
    t.out(pit8254::counter0, static_cast<uint8_t>(r.count));
    t.out(pit8254::counter0, static_cast<uint8_t>(r.count >> 8));
    t.now += r.at;
    t.out(pit8254::control, 0x00); // latch channel 0
    // A live counter would have moved on by five here, from 60 to 55 in the first row. The clock
    // is set back before the status is asked for, so the output is judged at the row's own time.
    t.now += 5;                    // the latch holds
    EXPECT_EQ(t.read16(pit8254::counter0), r.value) << r.what;
    t.now -= 5;
    // In 0xE2 bit 5 is set, which leaves the count unlatched, and bit 4 is clear, which latches
    // the status. The two count bytes were read already, so the next read of the port gives the
    // status.
    t.out(pit8254::control, 0xE2); // read-back: status of channel 0
    uint8_t status = t.in(pit8254::counter0);
    EXPECT_EQ(bool(status & 0x80), r.out) << r.what;
    // The low six bits echo the access, mode and BCD bits of the control byte. Mode 6 is reported
    // as mode 2, so 0x3C comes back as 0x34. Bit 6, the null count flag, is left out of the
    // comparison.
    EXPECT_EQ(status & 0x3F, r.control & 0x3F & ~(r.control == 0x3C ? 0x08 : 0)) << r.what;
  }
}

TEST(pit8254, channel_0_edges_are_its_output_rising) {
  timer_on_a_clock t;
  EXPECT_FALSE(t.pit.next_edge(0)) << "a timer never programmed never interrupts";
  t.out(pit8254::control, 0x34);
  t.out(pit8254::counter0, 100);
  EXPECT_FALSE(t.pit.programmed()) << "half a count";
  t.out(pit8254::counter0, 0);
  // Mode 2 is low for the clock at count 1 and rises on reload, so edges fall at 100, 200, 300.
  // The search is for an edge strictly after the clock given: asking at 100 gives 200.
  EXPECT_EQ(t.pit.next_edge(0), 100u);
  EXPECT_EQ(t.pit.next_edge(100), 200u);
  EXPECT_FALSE(t.pit.edge_until(99));
  // edge_until remembers how far it has looked. This call covers the edges at 100 and 200 but
  // answers once, and the next one looks only from 250 to 299, short of the edge at 300.
  EXPECT_TRUE(t.pit.edge_until(250)) << "edges since the last look collapse into one";
  EXPECT_FALSE(t.pit.edge_until(299));
  // Mode 0 rises once; mode 4 one clock after its terminal count.
  t.out(pit8254::control, 0x30);
  t.out(pit8254::counter0, 50), t.out(pit8254::counter0, 0);
  EXPECT_EQ(t.pit.next_edge(0), 50u);
  EXPECT_FALSE(t.pit.next_edge(50));
  // 0x38 selects mode 4, whose output drops for one clock at terminal count, 50, and rises again
  // at 51.
  t.out(pit8254::control, 0x38);
  t.out(pit8254::counter0, 50), t.out(pit8254::counter0, 0);
  EXPECT_EQ(t.pit.next_edge(0), 51u);
}

TEST(pit8254, port_b_gates_channel_2_and_shows_its_output_and_the_refresh_toggle) {
  timer_on_a_clock t;
  t.out(pit8254::port_b, 0x00);                 // gate low
  t.out(pit8254::control, 0xB0);                // channel 2, mode 0
  t.out(pit8254::counter2, 10), t.out(pit8254::counter2, 0);
  // Five times the count has gone by with the gate low. The count has to start in full when the
  // gate rises at 50, so the output is still low at 59.
  t.now = 50;
  EXPECT_EQ(t.in(pit8254::port_b) & 0x20, 0) << "a low gate holds mode 0";
  t.out(pit8254::port_b, 0x03);                 // gate and speaker on
  t.now = 59;
  // The mask takes the gate and speaker bits, which read back as written, and bit 5, channel 2's
  // output, which must still be clear.
  EXPECT_EQ(t.in(pit8254::port_b) & 0x23, 0x03);
  t.now = 60;
  EXPECT_EQ(t.in(pit8254::port_b) & 0x20, 0x20) << "terminal count ten clocks after the gate rose";
  uint8_t a = t.in(pit8254::port_b) & 0x10;
  t.now += pit8254::refresh_clocks;
  EXPECT_NE(a, t.in(pit8254::port_b) & 0x10) << "bit 4 toggles";
}

TEST(pit8254, byte_access_modes_read_and_write_the_bytes_they_name) {
  timer_on_a_clock t;
  t.out(pit8254::control, 0x14);  // low byte only, mode 2
  t.out(pit8254::counter0, 0x80);
  EXPECT_EQ(t.pit.channel(0).reload, 0x80u);
  // With one-byte access a single write completes the count and the other byte is zero. The 0x80
  // written before must not survive in the low half, so the reload is 0x200 and not 0x280.
  t.out(pit8254::control, 0x24);  // high byte only
  t.out(pit8254::counter0, 0x02);
  EXPECT_EQ(t.pit.channel(0).reload, 0x200u);
  t.now = 0x10;
  EXPECT_EQ(t.in(pit8254::counter0), 0x01) << "the high byte of 0x1f0";
}

TEST(pic_pair, requests_are_taken_by_priority_and_held_until_end_of_interrupt) {
  pic_pair p;
  for (auto [port, v] : {std::pair<uint16_t, uint8_t>{0x20, 0x11}, {0x21, 0x20}, {0x21, 0x04}, {0x21, 0x01}, {0x21, 0xF8}}) p.out(port, 1, v);
  p.raise(3);
  EXPECT_FALSE(p.pending_vector()) << "line 3 is masked";
  p.raise(1);
  p.raise(0);
  EXPECT_EQ(p.acknowledge(), 0x20);
  EXPECT_FALSE(p.pending_vector()) << "line 0 in service blocks line 1";
  EXPECT_FALSE(p.would_take(0));
  p.out(0x20, 1, 0x20); // non-specific EOI
  EXPECT_EQ(p.acknowledge(), 0x21);
  p.out(0x20, 1, 0x20);
  EXPECT_FALSE(p.acknowledge());
  pic_pair fresh;
  fresh.raise(0);
  EXPECT_FALSE(fresh.pending_vector()) << "not initialised";
}

TEST(uart16550, registers_by_dlab_loopback_and_a_capped_stream) {
  uart16550 u;
  auto out = [&](unsigned off, uint8_t v) { u.out(uart16550::com1 + off, 1, v); };
  auto in = [&](unsigned off) { return static_cast<uint8_t>(u.in(uart16550::com1 + off, 1)); };
  // Setting bit 7 of the line control register turns offsets 0 and 1 into the divisor's two bytes.
  // The closing 0x03 clears it again; without that, the later writes to offset 0 would change the
  // divisor and send nothing.
  out(3, 0x80), out(0, 0x0C), out(1, 0x00), out(3, 0x03);
  EXPECT_EQ(u.divisor(), 12);
  EXPECT_TRUE(u.sent().empty()) << "DLL is no byte sent";
  EXPECT_EQ(in(5), 0x60) << "transmitter empty, nothing received";
  out(4, 0x1E), out(0, 'x');
  EXPECT_EQ(in(5) & 1, 1);
  EXPECT_EQ(in(0), 'x');
  EXPECT_TRUE(u.sent().empty()) << "loopback keeps the byte";
  // MCR to MSR as QEMU's 16550 gives them (pc_crosscheck's pc_msr.elf).
  const struct {
    uint8_t mcr, msr;
  } modem[] = {{0x11, 0x20}, {0x12, 0x10}, {0x14, 0x40}, {0x18, 0x80}, {0x1F, 0xF0}, {0x0F, 0xB0}};
  // In loopback the four control outputs return as the upper four status bits, so 0x11 (DTR) gives
  // 0x20 (DSR). The whole register is compared, so the change bits in its low half must read zero.
  for (const auto& m : modem) {
    out(4, m.mcr);
    EXPECT_EQ(in(6), m.msr) << "MCR " << int(m.mcr) << (m.mcr & 0x10 ? ": DTR, RTS, OUT1, OUT2 as DSR, CTS, RI, DCD" : ": a connected terminal");
  }
  // Loopback must be off here, or the bytes would go to the receiver and not to the stream.
  out(4, 0x03);
  for (size_t i = 0; i < uart16550::max_bytes + 3; ++i) out(0, 'a');
  EXPECT_EQ(u.sent().size(), uart16550::max_bytes);
  EXPECT_EQ(u.dropped(), 3u);
}

TEST(uart16550, thr_empty_interrupts_rise_once_a_byte_and_go_with_iir_read) {
  unsigned rises = 0;
  uart16550 u([&] { ++rises; });
  auto out = [&](unsigned off, uint8_t v) { u.out(uart16550::com1 + off, 1, v); };
  auto iir = [&] { return static_cast<uint8_t>(u.in(uart16550::com1 + 2, 1)); };
  out(0, 'a');
  EXPECT_EQ(rises, 0u) << "no interrupt enabled";
  EXPECT_EQ(iir(), 0x01);
  out(1, 0x02);
  EXPECT_EQ(rises, 1u) << "enabled with the THR empty";
  EXPECT_EQ(iir(), 0x02);
  EXPECT_EQ(iir(), 0x01) << "the read took it away";
  // No IIR read comes between the two bytes, yet both raise the line: one rise from enabling plus
  // two makes three.
  out(0, 'b'), out(0, 'c');
  EXPECT_EQ(rises, 3u) << "each byte sent empties the THR again";
  out(1, 0x00);
  out(0, 'd');
  EXPECT_EQ(rises, 3u);
  // Loopback goes on before the byte is written, so 'e' arrives as received data. It is therefore
  // missing from the sent text at the end, while 'd', written with interrupts off, is there.
  out(4, 0x10), out(1, 0x01), out(0, 'e');
  EXPECT_EQ(rises, 4u) << "a byte received in loopback";
  EXPECT_EQ(iir(), 0x04);
  EXPECT_EQ(u.in(uart16550::com1, 1), 'e');
  EXPECT_EQ(iir(), 0x01);
  EXPECT_EQ(u.sent(), "abcd");
}

TEST(reset_ports, the_writes_that_reset_and_the_ones_that_do_not) {
  struct row {
    const char* what;
    std::vector<std::pair<uint16_t, uint8_t>> writes;
    unsigned size;
    bool resets;
  };
  // At 0xCF9 bit 2 triggers the reset and bit 1 only chooses its kind, so 0x02 does nothing alone
  // and 0x06 resets. At 0x92 bit 0 is the trigger.
  const row rows[] = {
      {"the keyboard controller's pulse", {{0x64, 0xFE}}, 1, true},
      {"another controller command", {{0x64, 0xD1}, {0x64, 0xAD}}, 1, false},
      {"port 0x92's fast reset", {{0x92, 0x03}}, 1, true},
      {"port 0x92's A20 bit alone", {{0x92, 0x02}}, 1, false},
      {"0xcf9 asked for a hard reset, then told to reset", {{0xCF9, 0x02}, {0xCF9, 0x06}}, 1, true},
      {"0xcf9's hard-reset bit alone", {{0xCF9, 0x02}}, 1, false},
      {"a 32-bit write at 0xcf9 (PCI's configuration address is 0xcf8)", {{0xCF9, 0x06}}, 4, false},
  };
  for (const row& r : rows) {
    std::vector<std::string> resets;
    // Each row gets its own device, since 0xCF9 keeps what was written to it. The callback must
    // run exactly once for a row that resets, even when the row makes two writes.
    reset_ports p([&](std::string how) { resets.push_back(std::move(how)); });
    for (auto [port, v] : r.writes) p.out(port, r.size, v);
    EXPECT_EQ(resets.size(), r.resets ? 1u : 0u) << r.what;
  }
  reset_ports p([](std::string) {});
  EXPECT_EQ(p.in(0x64, 1) & 0x02, 0u) << "the controller's input buffer is never full";
  p.out(0xCF9, 1, 0x02);
  EXPECT_EQ(p.in(0xCF9, 1), 0x02u);
  EXPECT_EQ(p.in(0x92, 1) & 0x02, 0x02u) << "A20 is on";
}

// PC_KERNEL_DIR has to be a string literal, because it is joined to the slash at compile time.
const program& pc_kernel(const std::string& name) { return loaded_image(PC_KERNEL_DIR "/" + name + ".elf"); }

machine_config host(uint64_t budget = 2'000'000) {
  machine_config c;
  c.mode = boot_mode::host;
  c.budget = budget;
  return c;
}

const std::string devices_checked = "scratch ok\nloopback ok\nout2 low\nout2 high\nlatch ok\n";

struct run_row {
  const char* kernel;
  stop_reason reason;
  // Empty when the run ends without a debug exit. In the rows below it is 0x20 plus the tick
  // count, so five ticks give 0x25.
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
  };
  for (const run_row& r : rows) {
    machine m(pc_kernel(r.kernel), host());
    const outcome& o = m.run();
    EXPECT_EQ(o.end.reason, r.reason) << r.kernel << ": " << o.end.detail;
    EXPECT_EQ(o.end.status, r.status) << r.kernel;
    EXPECT_EQ(o.serial, r.serial) << r.kernel;
    // The lines below dereference devices, so a run without them has to stop the test here.
    ASSERT_TRUE(o.devices) << r.kernel;
    EXPECT_EQ(o.devices->timer_interrupts, r.ticks) << r.kernel;
    EXPECT_EQ(o.devices->idle_clocks > 0, r.skips_time) << r.kernel << ": hlt skips time to the next tick";
    EXPECT_EQ(judge(o).verdict, r.judged) << r.kernel << ": the kernel's markers decide, and it has none";
  }
  machine m(pc_kernel("pc_no_eoi"), host());
  EXPECT_NE(m.run().end.detail.find("no interrupt can reach it"), std::string::npos) << m.result().end.detail;
}

TEST(pc_devices, a_run_repeats_to_the_instruction) {
  // The machine is a temporary that dies with this statement, so the count is copied out rather
  // than kept by reference.
  uint64_t first = machine(pc_kernel("pc_mode2"), host()).run().instructions;
  EXPECT_EQ(machine(pc_kernel("pc_mode2"), host()).run().instructions, first);
}

TEST(pc_devices, a_timer_storm_meets_the_budget) {
  machine m(pc_kernel("pc_storm"), host(200'000));
  const outcome& o = m.run();
  EXPECT_EQ(o.end.reason, stop_reason::instruction_limit) << o.end.detail;
  // More than 10,000 interrupts in a budget of 200,000 leaves fewer than 20 instructions for each
  // on average, so the handler takes up most of the run.
  EXPECT_GT(o.devices->timer_interrupts, 10'000u);
  EXPECT_EQ(judge(o).verdict, verdict::timeout);
}

TEST(pc_devices, serial_output_follows_the_log_escaped_and_is_in_the_json) {
  machine m(pc_kernel("pc_mode2"), host());
  const outcome& o = m.run();
  std::string text = text_report(o, judge(o));
  EXPECT_NE(text.find("serial: out2 high\nserial: latch ok\n"), std::string::npos) << text;
  auto j = to_json(o, judge(o), m.config());
  EXPECT_EQ(j["serial"], o.serial);
  EXPECT_EQ(j["stop"]["reason"], "debug_exit");
  EXPECT_EQ(j["stop"]["status"], 0x25);
  outcome fake = o;
  // Guest text that imitates a verdict line must not pass for one in the report: its first letter
  // is escaped as \x56. The carriage return before the newline is dropped, the escape character is
  // spelled out, and the unfinished last line gets a newline.
  fake.serial = "VERDICT: PASS\r\n\x1b[2J";
  text = serial_lines(fake);
  EXPECT_EQ(text, "serial: \\x56ERDICT: PASS\nserial: \\x1b[2J\n");
}

TEST(pc_devices, a_kernel_that_resets_the_pc_ends_the_run_at_its_write) {
  for (const char* name : {"pc_reset_kbc", "pc_reset_92", "pc_reset_cf9"}) {
    machine m(pc_kernel(name), host());
    const outcome& o = m.run();
    EXPECT_EQ(o.end.reason, stop_reason::triple_fault) << name << ": " << o.end.detail;
    // Comparing with 0 requires the detail to begin with this text, not merely to contain it.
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
  // The line "sent by interrupt" with its newline is 18 bytes, and one more interrupt makes 19, or
  // 0x13.
  EXPECT_EQ(o.end.status, 0x13u) << "one interrupt a byte, and one after the last";
  EXPECT_EQ(o.serial, "sent by interrupt\ninterrupts 00000013\n");
}

} // namespace
