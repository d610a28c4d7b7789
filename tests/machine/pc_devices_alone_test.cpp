// The PC's timer, 8259A pair, COM1, debug-exit and reset ports on their own: counts, outputs and
// registers, access by access (whole runs of the PC-devices kernels are pc_devices_test's).
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "host/debug_exit.h"
#include "host/i8042.h"
#include "host/pic8259.h"
#include "host/pit8254.h"
#include "host/reset_ports.h"
#include "host/uart16550.h"

using namespace tovrask;

namespace {

// A pit8254 whose clock is the plain field now, so a test moves time by assigning to it, backwards
// as well as forwards. The timer's callback holds the address of this struct, so a copy's or moved
// object's timer would still read the clock of the one it came from; the tests build it in place.
struct timer_on_a_clock {
  uint64_t now = 0;
  pit8254 pit{[this] { return now; }};
  void out(uint16_t port, uint8_t v) { pit.out(port, 1, v); }
  uint8_t in(uint16_t port) { return static_cast<uint8_t>(pit.in(port, 1)); }
  uint16_t read16(uint16_t port) { return static_cast<uint16_t>(in(port) | in(port) << 8); }
};

struct count_row {
  const char* what;
  uint8_t control; // channel 0, low then high byte
  uint16_t count;
  // Measured from the second byte of the count, since both bytes are written with the clock
  // standing still.
  uint64_t at;     // clocks after the count was written
  uint16_t value;  // read with a latch command
  bool out;        // channel 0's output (read-back status bit 7)
};

// The expected values follow from the clocks elapsed since the count was written. Mode 2 with a
// count of 100 read after 130 clocks is 30 clocks into its second period, so 100 - 30 = 70. Mode 3
// counts down by two and reloads at each half: after 20 clocks it shows 100 - 40 = 60 with the
// output high, after 60 it is 10 clocks into the low half and shows 100 - 20 = 80.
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
    // A start other than zero shows that counts run from the write of the count and not from the
    // clock's origin.
    t.now = 1000;
    t.out(pit8254::control, r.control);
    t.out(pit8254::counter0, static_cast<uint8_t>(r.count));
    t.out(pit8254::counter0, static_cast<uint8_t>(r.count >> 8));
    t.now += r.at;
    t.out(pit8254::control, 0x00); // latch channel 0
    t.now += 5;                    // the latch holds
    EXPECT_EQ(t.read16(pit8254::counter0), r.value) << r.what;
    // The status must be taken at the same instant as the latched count. In the row with mode 2 at
    // count 1, the output is low at clock 99 but would be high again five clocks later, in the
    // next period.
    t.now -= 5;
    // In a read-back command bit 5 set leaves the count unlatched, bit 4 clear latches the status,
    // and bit 1 picks channel 0; the next read of the counter's port then gives the status byte.
    t.out(pit8254::control, 0xE2); // read-back: status of channel 0
    uint8_t status = t.in(pit8254::counter0);
    EXPECT_EQ(bool(status & 0x80), r.out) << r.what;
    // The mask drops the output (bit 7) and NULL COUNT (bit 6), leaving the access mode, counting
    // mode and BCD bit as programmed. Mode 6 reads back as mode 2, so 0x3C is expected as 0x34.
    EXPECT_EQ(status & 0x3F, r.control & 0x3F & ~(r.control == 0x3C ? 0x08 : 0)) << r.what;
  }
}

// The clock stays at 0 throughout; next_edge and edge_until take absolute clock values as
// arguments. next_edge looks strictly after its argument, while edge_until remembers how far it
// has looked, so the order of its calls matters.
TEST(pit8254, channel_0_edges_are_its_output_rising) {
  timer_on_a_clock t;
  EXPECT_FALSE(t.pit.next_edge(0)) << "a timer never programmed never interrupts";
  t.out(pit8254::control, 0x34);
  t.out(pit8254::counter0, 100);
  EXPECT_FALSE(t.pit.programmed()) << "half a count";
  t.out(pit8254::counter0, 0);
  EXPECT_EQ(t.pit.next_edge(0), 100u);
  EXPECT_EQ(t.pit.next_edge(100), 200u);
  EXPECT_FALSE(t.pit.edge_until(99));
  EXPECT_TRUE(t.pit.edge_until(250)) << "edges since the last look collapse into one";
  // The look at 250 used up the edges at 100 and 200, and the next one is at 300.
  EXPECT_FALSE(t.pit.edge_until(299));
  // Mode 0 rises once; mode 4 one clock after its terminal count.
  t.out(pit8254::control, 0x30);
  t.out(pit8254::counter0, 50), t.out(pit8254::counter0, 0);
  EXPECT_EQ(t.pit.next_edge(0), 50u);
  // Once its output is high, mode 0 does not reload, so there is no second rising edge until it is
  // programmed again.
  EXPECT_FALSE(t.pit.next_edge(50));
  t.out(pit8254::control, 0x38);
  t.out(pit8254::counter0, 50), t.out(pit8254::counter0, 0);
  EXPECT_EQ(t.pit.next_edge(0), 51u);
}

TEST(pit8254, port_b_gates_channel_2_and_shows_its_output_and_the_refresh_toggle) {
  timer_on_a_clock t;
  t.out(pit8254::port_b, 0x00);                 // gate low
  t.out(pit8254::control, 0xB0);                // channel 2, mode 0
  t.out(pit8254::counter2, 10), t.out(pit8254::counter2, 0);
  // Far beyond the ten clocks of the count, so bit 5 would be set by now if the closed gate did
  // not hold the counter.
  t.now = 50;
  EXPECT_EQ(t.in(pit8254::port_b) & 0x20, 0) << "a low gate holds mode 0";
  t.out(pit8254::port_b, 0x03);                 // gate and speaker on
  t.now = 59;
  // Clock 59 is nine clocks after the gate rose at 50. The mask checks both that bits 0 and 1 read
  // back as written and that the output in bit 5 is still low.
  EXPECT_EQ(t.in(pit8254::port_b) & 0x23, 0x03);
  t.now = 60;
  EXPECT_EQ(t.in(pit8254::port_b) & 0x20, 0x20) << "terminal count ten clocks after the gate rose";
  uint8_t a = t.in(pit8254::port_b) & 0x10;
  // One refresh period further on, bit 4 has flipped an odd number of times, whatever its phase
  // was before.
  t.now += pit8254::refresh_clocks;
  EXPECT_NE(a, t.in(pit8254::port_b) & 0x10) << "bit 4 toggles";
}

// With a single-byte access mode one write completes the count and the other byte is taken as
// zero: 0x80 as the low byte gives 0x80, 0x02 as the high byte gives 0x200.
TEST(pit8254, byte_access_modes_read_and_write_the_bytes_they_name) {
  timer_on_a_clock t;
  t.out(pit8254::control, 0x14);  // low byte only, mode 2
  t.out(pit8254::counter0, 0x80);
  EXPECT_EQ(t.pit.channel(0).reload, 0x80u);
  t.out(pit8254::control, 0x24);  // high byte only
  t.out(pit8254::counter0, 0x02);
  EXPECT_EQ(t.pit.channel(0).reload, 0x200u);
  // 0x200 less 16 clocks is 0x1F0, and in the high-byte mode a single unlatched read returns just
  // its upper half.
  t.now = 0x10;
  EXPECT_EQ(t.in(pit8254::counter0), 0x01) << "the high byte of 0x1f0";
}

// An odd count N in mode 3: high for (N + 1) / 2 clocks, low for (N - 1) / 2 (Intel 8254 data sheet).
TEST(pit8254, mode_3_with_an_odd_count_is_high_one_clock_longer_than_low) {
  // A count of 13 is high for clocks 0 to 6 and low for 7 to 12, then starts over at 13, so the
  // rows sit on both sides of each change.
  const std::pair<uint64_t, bool> rows[] = {{0, true}, {6, true}, {7, false}, {12, false}, {13, true}, {19, true}, {20, false}};
  for (auto [at, high] : rows) {
    timer_on_a_clock t;
    t.out(pit8254::control, 0x36);
    t.out(pit8254::counter0, 13), t.out(pit8254::counter0, 0);
    t.now = at;
    t.out(pit8254::control, 0xE2); // read-back: status of channel 0
    EXPECT_EQ(bool(t.in(pit8254::counter0) & 0x80), high) << "clock " << at;
  }
}

TEST(pit8254, a_latch_holds_through_a_second_latch_command_and_a_control_word_sets_null_count) {
  timer_on_a_clock t;
  t.out(pit8254::control, 0x34);
  t.out(pit8254::control, 0xE2);
  // 0xF4 is the control word's 0x34 with the output high (0x80) and NULL COUNT (0x40); once the
  // count is loaded the 0x40 goes, which leaves 0xB4.
  EXPECT_EQ(t.in(pit8254::counter0), 0xF4) << "NULL COUNT until a count is written";
  t.out(pit8254::counter0, 100), t.out(pit8254::counter0, 0);
  t.out(pit8254::control, 0xE2);
  EXPECT_EQ(t.in(pit8254::counter0), 0xB4) << "the count loaded";
  t.now = 10;
  t.out(pit8254::control, 0x00);
  t.now = 30;
  t.out(pit8254::control, 0x00); // ignored: the first latch is not read yet
  // 90 is the count at clock 10, when the first latch was taken; had the second command replaced
  // it, this would read 70.
  EXPECT_EQ(t.read16(pit8254::counter0), 90);
  t.out(pit8254::control, 0x00);
  EXPECT_EQ(t.read16(pit8254::counter0), 70) << "read, the latch goes";
}

// Gate 2 low holds modes 0 and 4 where they stand (Intel 8254 data sheet: GATE = 0 disables counting);
// QEMU's 8254 counts on whatever the gate, so this is the data sheet's word alone.
TEST(pit8254, a_gate_low_mid_count_pauses_modes_0_and_4) {
  for (uint8_t control : {0xB0, 0xB8}) { // channel 2, modes 0 and 4
    timer_on_a_clock t;
    // The gate must be open before the count is written, or the first 30 clocks would not be
    // counted.
    t.out(pit8254::port_b, 0x01);
    t.out(pit8254::control, control);
    t.out(pit8254::counter2, 100), t.out(pit8254::counter2, 0);
    t.now = 30;
    t.out(pit8254::port_b, 0x00);
    t.now = 80;
    t.out(pit8254::port_b, 0x01);
    t.now = 100;
    // Latches channel 2: the top two bits name the channel and the zero access bits make it a
    // latch command.
    t.out(pit8254::control, 0x80);
    EXPECT_EQ(t.read16(pit8254::counter2), 50) << int(control) << ": 30 clocks before the pause, 20 after";
  }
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
  // With DLAB (bit 7 of register 3) set, offsets 0 and 1 are the divisor's low and high bytes; the
  // last write clears it, so that offset 0 is the data register again for the rest of the test.
  out(3, 0x80), out(0, 0x0C), out(1, 0x00), out(3, 0x03);
  EXPECT_EQ(u.divisor(), 12);
  EXPECT_TRUE(u.sent().empty()) << "DLL is no byte sent";
  EXPECT_EQ(in(5), 0x60) << "transmitter empty, nothing received";
  const std::pair<uint8_t, uint8_t> msr_rows[] = {{0x11, 0x20}, {0x12, 0x10}, {0x14, 0x40}, {0x18, 0x80}, {0x10, 0x00}};
  for (auto [mcr, msr] : msr_rows) {
    out(4, mcr);
    EXPECT_EQ(in(6), msr) << "loopback, MCR " << int(mcr) << ": DTR to DSR, RTS to CTS, OUT1 to RI, OUT2 to DCD";
  }
  // 0x1E has the loopback bit 0x10 set, so the byte turns up in the receiver, shown by bit 0 of
  // the line status, instead of in sent().
  out(4, 0x1E), out(0, 'x');
  EXPECT_EQ(in(5) & 1, 1);
  EXPECT_EQ(in(0), 'x');
  EXPECT_TRUE(u.sent().empty()) << "loopback keeps the byte";
  // MCR to MSR as QEMU's 16550 gives them (pc_crosscheck's pc_msr.elf).
  const struct {
    uint8_t mcr, msr;
  } modem[] = {{0x11, 0x20}, {0x12, 0x10}, {0x14, 0x40}, {0x18, 0x80}, {0x1F, 0xF0}, {0x0F, 0xB0}};
  for (const auto& m : modem) {
    out(4, m.mcr);
    EXPECT_EQ(in(6), m.msr) << "MCR " << int(m.mcr) << (m.mcr & 0x10 ? ": DTR, RTS, OUT1, OUT2 as DSR, CTS, RI, DCD" : ": a connected terminal");
  }
  // Loopback must be off here for the bytes to reach sent(), which is still empty, so exactly the
  // three past the cap are dropped.
  out(4, 0x03);
  for (size_t i = 0; i < uart16550::max_bytes + 3; ++i) out(0, 'a');
  EXPECT_EQ(u.sent().size(), uart16550::max_bytes);
  EXPECT_EQ(u.dropped(), 3u);
}

// rises counts calls of the interrupt callback, one for each rising edge of the line; the IIR
// reads between steps are part of the sequence, because a read showing THR empty clears that
// interrupt.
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
  for (unsigned off : {5, 6, 7, 3}) u.in(uart16550::com1 + off, 1);
  EXPECT_EQ(rises, 1u) << "the line stays up while it is pending: no new edge";
  EXPECT_EQ(iir(), 0x02);
  EXPECT_EQ(iir(), 0x01) << "the read took it away";
  out(0, 'b'), out(0, 'c');
  EXPECT_EQ(rises, 3u) << "each byte sent empties the THR again";
  out(1, 0x00);
  out(0, 'd');
  EXPECT_EQ(rises, 3u);
  // Loopback on and just the received-data interrupt enabled, so this rise cannot come from the
  // THR. Reading the byte clears it, where reading IIR did not.
  out(4, 0x10), out(1, 0x01), out(0, 'e');
  EXPECT_EQ(rises, 4u) << "a byte received in loopback";
  EXPECT_EQ(iir(), 0x04);
  EXPECT_EQ(u.in(uart16550::com1, 1), 'e');
  EXPECT_EQ(iir(), 0x01);
  // 'd' was sent with interrupts off and still counts; 'e' went round the loopback and does not.
  EXPECT_EQ(u.sent(), "abcd");
}

// Played on QEMU's 16550 by the pc_registers kernel, read for read.
TEST(uart16550, iir_shows_received_data_first_and_only_a_read_showing_thr_empty_takes_it) {
  uart16550 u;
  auto out = [&](unsigned off, uint8_t v) { u.out(uart16550::com1 + off, 1, v); };
  auto in = [&](unsigned off) { return static_cast<uint8_t>(u.in(uart16550::com1 + off, 1)); };
  // Enabling the THR-empty interrupt while the THR is empty makes it pending at once, before a
  // byte has been written.
  out(4, 0x10), out(1, 0x03);
  EXPECT_EQ(in(2), 0x02);
  EXPECT_EQ(in(2), 0x01) << "taken by the read";
  out(0, 'x');
  EXPECT_EQ(in(2), 0x04) << "received data before THR empty";
  EXPECT_EQ(in(2), 0x04);
  EXPECT_EQ(in(0), 'x');
  EXPECT_EQ(in(2), 0x02) << "a read showing received data left THR empty pending";
  EXPECT_EQ(in(2), 0x01);
  out(1, 0x03);
  EXPECT_EQ(in(2), 0x01) << "IER written again with bit 1 still set";
  // THR empty becomes pending when bit 1 of IER goes from 0 to 1, which the second write does; the
  // third keeps bit 1 set and so leaves it pending.
  out(1, 0x01), out(1, 0x03), out(1, 0x02);
  EXPECT_EQ(in(2), 0x02) << "bit 1 set again; bit 0 cleared after it";
}

// The status is the written value doubled plus one, cut to eight bits: 0xC3 gives 0x187, of which
// 0x87 is left. Different values can therefore end in the same status.
TEST(debug_exit_port, qemu_cuts_its_status_to_the_8_bits_of_a_process_status) {
  EXPECT_EQ(debug_exit_port::qemu_status(0x25), 0x4B);
  EXPECT_EQ(debug_exit_port::qemu_status(0xC3), 0x87);
  EXPECT_EQ(debug_exit_port::qemu_status(0x36A), 0xD5);
}

// Port 0x92 resets by bit 0, and 0xCF9 by bit 2 whether or not the hard-reset bit 1 is set. The
// access size matters too: the same 0x06 that resets as a byte does nothing as a 32-bit write.
TEST(reset_ports, the_writes_that_reset_and_the_ones_that_do_not) {
  struct row {
    const char* what;
    std::vector<std::pair<uint16_t, uint8_t>> writes;
    unsigned size;
    bool resets;
  };
  const row rows[] = {
      {"port 0x92's fast reset", {{0x92, 0x03}}, 1, true},
      {"port 0x92's A20 bit alone", {{0x92, 0x02}}, 1, false},
      {"0xcf9 asked for a hard reset, then told to reset", {{0xCF9, 0x02}, {0xCF9, 0x06}}, 1, true},
      {"0xcf9's hard-reset bit alone", {{0xCF9, 0x02}}, 1, false},
      {"0xcf9's soft reset: the reset bit alone", {{0xCF9, 0x04}}, 1, true},
      {"a 32-bit write at 0xcf9 (PCI's configuration address is 0xcf8)", {{0xCF9, 0x06}}, 4, false},
  };
  for (const row& r : rows) {
    std::vector<std::string> resets;
    // Fresh ports for each row, since 0xCF9 keeps what was written and could carry over into the
    // next row.
    reset_ports p([&](std::string how) { resets.push_back(std::move(how)); });
    for (auto [port, v] : r.writes) p.out(port, r.size, v);
    EXPECT_EQ(resets.size(), r.resets ? 1u : 0u) << r.what;
  }
  reset_ports p([](std::string) {});
  p.out(0xCF9, 1, 0x02);
  EXPECT_EQ(p.in(0xCF9, 1), 0x02u);
  // Read without a write to 0x92 before it, so this is the state the ports start in.
  EXPECT_EQ(p.in(0x92, 1) & 0x02, 0x02u) << "A20 is on";
}

// The keyboard controller's ways to end a run: its reset pulse, its output port's reset line cleared, and A20
// turned off, which this PC does not model. Its input buffer is never full.
TEST(i8042, the_writes_that_reset_or_reach_what_the_pc_lacks) {
  struct row {
    const char* what;
    std::vector<std::pair<uint16_t, uint8_t>> writes;
    int resets, unmodelled;
  };
  const row rows[] = {
      {"the reset pulse", {{0x64, 0xFE}}, 1, 0},
      {"a pulse of every low line", {{0x64, 0xF0}}, 1, 0},
      {"a pulse that leaves the reset line alone", {{0x64, 0xFF}}, 0, 0},
      {"the output port with reset cleared", {{0x64, 0xD1}, {0x60, 0xCE}}, 1, 0},
      {"the output port with A20 cleared", {{0x64, 0xD1}, {0x60, 0xCD}}, 0, 1},
      {"the output port as it is", {{0x64, 0xD1}, {0x60, 0xCF}}, 0, 0},
      {"other commands", {{0x64, 0xD1}, {0x64, 0xAD}, {0x64, 0xAE}}, 0, 0},
  };
  for (const row& r : rows) {
    int resets = 0, unmodelled = 0;
    // Resets and unmodelled requests are reported through separate callbacks, and both counts are
    // checked, so a row also fails if the write is reported as the wrong kind.
    i8042 k([](unsigned) {}, [&](std::string) { ++resets; }, [&](std::string) { ++unmodelled; });
    for (auto [port, v] : r.writes) k.out(port, 1, v);
    EXPECT_EQ(resets, r.resets) << r.what;
    EXPECT_EQ(unmodelled, r.unmodelled) << r.what;
    EXPECT_EQ(k.in(0x64, 1) & 0x02, 0u) << r.what << ": the input buffer is never full";
  }
}

} // namespace
