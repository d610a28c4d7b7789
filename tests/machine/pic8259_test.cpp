// The 8259A pair: the kernel's initialisation sequence and the state it leaves, and the commands around it.
#include <gtest/gtest.h>

#include <span>

#include "host/pic8259.h"
#include "host/post_code.h"

using namespace tovrask;

namespace {

// One byte sent to one I/O port. The tests keep these in tables and replay them in order, and the
// order carries meaning: the same data port takes a vector base, a cascade setting, a mode or a
// mask depending on what came before.
struct port_write {
  uint16_t port;
  uint8_t value;
};

// The kernel's pic_program(0x20, 0x28).
const port_write kernel_sequence[] = {
    {0x20, 0x11}, {0x21, 0x20}, {0x21, 0x04}, {0x21, 0x01}, {0xA0, 0x11}, {0xA1, 0x28},
    {0xA1, 0x02}, {0xA1, 0x01}, {0x20, 0x20}, {0xA0, 0x20}, {0xA1, 0x00}, {0x21, 0x00},
};

// Starts from a fresh pair and sends each write as a one-byte access, so no state passes from one
// test or table row to the next.
pic_pair programmed(std::span<const port_write> writes) {
  pic_pair p;
  for (auto& w : writes) p.out(w.port, 1, w.value);
  return p;
}

TEST(pic_pair, kernel_sequence_cascades_irq_0_to_15_to_vectors_0x20_to_0x2f_all_unmasked) {
  pic_pair p = programmed(kernel_sequence);
  EXPECT_TRUE(p.cascaded());
  EXPECT_TRUE(p.master().now().initialised);
  EXPECT_TRUE(p.slave().now().initialised);
  EXPECT_EQ(p.master().now().vector_base, 0x20);
  EXPECT_EQ(p.slave().now().vector_base, 0x28);
  EXPECT_EQ(p.master().now().icw3, 0x04);
  EXPECT_EQ(p.slave().now().icw3, 0x02);
  EXPECT_EQ(p.master().now().mask, 0x00);
  EXPECT_EQ(p.slave().now().mask, 0x00);
  // ICW4 was 0x01, with the automatic EOI bit (0x02) clear. The single EOI counted on each chip is
  // the 0x20 written to its command port after initialisation.
  EXPECT_FALSE(p.master().auto_eoi());
  EXPECT_EQ(p.master().now().eois, 1u);
  EXPECT_EQ(p.slave().now().eois, 1u);
  for (unsigned irq = 0; irq < 16; ++irq) EXPECT_EQ(p.vector_of(irq), 0x20 + irq) << irq;
}

TEST(pic_pair, every_write_is_kept_in_order_with_what_the_controller_took_it_for) {
  pic_pair p = programmed(kernel_sequence);
  const std::vector<std::string> meanings = {
      "master ICW1: ICW4 follows, cascade, edge triggered",
      "master ICW2: vector base 0x20",
      "master ICW3: 0x04 (a slave's lines if master, the identity if slave)",
      "master ICW4: 8086 mode, normal EOI",
      "slave ICW1: ICW4 follows, cascade, edge triggered",
      "slave ICW2: vector base 0x28",
      "slave ICW3: 0x02 (a slave's lines if master, the identity if slave)",
      "slave ICW4: 8086 mode, normal EOI",
      "master OCW2: non-specific EOI",
      "slave OCW2: non-specific EOI",
      "slave OCW1: mask 0x00",
      "master OCW1: mask 0x00",
  };
  // Fatal on a mismatch, since the loop below indexes the kept writes and would run past the end
  // of a shorter record.
  ASSERT_EQ(p.writes().size(), std::size(kernel_sequence));
  for (size_t n = 0; n < meanings.size(); ++n) {
    EXPECT_EQ(p.writes()[n].port, kernel_sequence[n].port) << n;
    EXPECT_EQ(p.writes()[n].value, kernel_sequence[n].value) << n;
    EXPECT_EQ(p.writes()[n].meaning, meanings[n]) << n;
  }
}

// The state expected once the writes are done. Base and mask are checked on the master alone; the
// slave shows only through `cascaded`.
struct sequence_row {
  const char* name;
  std::vector<port_write> writes;
  bool cascaded;
  uint8_t master_base, master_mask;
};

// What breaks the cascade, and what the data port means at each point of the sequence.
TEST(pic_pair, cascade_needs_both_sequences_the_right_line_and_8086_mode) {
  const sequence_row rows[] = {
      {"master only", {kernel_sequence, kernel_sequence + 4}, false, 0x20, 0x00},
      {"slave on line 3", {{0x20, 0x11}, {0x21, 0x20}, {0x21, 0x08}, {0x21, 0x01}, {0xA0, 0x11}, {0xA1, 0x28}, {0xA1, 0x02}, {0xA1, 0x01}}, false, 0x20, 0x00},
      {"no ICW4: MCS-80 mode", {{0x20, 0x10}, {0x21, 0x20}, {0x21, 0x04}, {0xA0, 0x10}, {0xA1, 0x28}, {0xA1, 0x02}}, false, 0x20, 0x00},
      {"no ICW4: the write after ICW3 is the mask", {{0x20, 0x10}, {0x21, 0x20}, {0x21, 0x04}, {0x21, 0xFB}}, false, 0x20, 0xFB},
      {"single master takes no ICW3", {{0x20, 0x13}, {0x21, 0x30}, {0x21, 0x01}, {0x21, 0xFB}}, false, 0x30, 0xFB},
      {"low bits of the base ignored", {{0x20, 0x11}, {0x21, 0x27}, {0x21, 0x04}, {0x21, 0x01}, {0xA0, 0x11}, {0xA1, 0x2F}, {0xA1, 0x02}, {0xA1, 0x01}}, true, 0x20, 0x00},
      {"ICW1 clears the mask", {{0x21, 0xFF}, {0x20, 0x11}, {0x21, 0x20}, {0x21, 0x04}, {0x21, 0x01}}, false, 0x20, 0x00},
      {"mask after init", {{0x20, 0x11}, {0x21, 0x20}, {0x21, 0x04}, {0x21, 0x01}, {0x21, 0xFA}}, false, 0x20, 0xFA},
  };
  for (auto& r : rows) {
    pic_pair p = programmed(r.writes);
    EXPECT_EQ(p.cascaded(), r.cascaded) << r.name;
    EXPECT_EQ(p.master().now().vector_base, r.master_base) << r.name;
    EXPECT_EQ(p.master().now().mask, r.master_mask) << r.name;
  }
}

// A command byte, its description, and the EOI count after that one command.
struct command_row {
  uint8_t value;
  const char* meaning;
  unsigned eois;
};

TEST(pic8259, operation_words_on_the_command_port) {
  const command_row rows[] = {
      {0x20, "OCW2: non-specific EOI", 1},
      {0x63, "OCW2: specific EOI for line 3", 1},
      {0x62, "OCW2: specific EOI for line 2", 1},
      {0xA0, "OCW2: rotate on non-specific EOI", 1},
      {0xE5, "OCW2: rotate on specific EOI for line 5", 1},
      {0xC7, "OCW2: lowest priority to line 7", 0},
      {0x40, "OCW2: no operation", 0},
      {0x0B, "OCW3: read ISR", 0},
      {0x0A, "OCW3: read IRR", 0},
      {0x6C, "OCW3, poll, special mask on", 0},
  };
  for (auto& r : rows) {
    // A new controller for each row keeps the EOI counts from adding up.
    pic8259 c;
    EXPECT_EQ(c.command(r.value), r.meaning) << int(r.value);
    EXPECT_EQ(c.now().eois, r.eois) << int(r.value);
  }
}

TEST(pic_pair, reads_give_the_mask_on_data_ports_and_irr_or_isr_on_command_ports) {
  pic_pair p = programmed(kernel_sequence);
  p.out(0x21, 1, 0xB8);
  p.out(0xA1, 1, 0x3C);
  EXPECT_EQ(p.in(0x21, 1), 0xB8u);
  EXPECT_EQ(p.in(0xA1, 1), 0x3Cu);
  EXPECT_EQ(p.in(0x20, 1), 0u); // IRR: nothing requested
  // Both registers read zero here, so only the `read_isr` check below shows that the command
  // switched the selection.
  p.out(0x20, 1, 0x0B);
  EXPECT_EQ(p.in(0x20, 1), 0u); // ISR: nothing in service
  EXPECT_TRUE(p.master().now().read_isr);
  EXPECT_EQ(p.in(0x21, 2), 0xFFB8u) << "the port above answers nothing";
}

// Lines in service as the pc_pic kernel puts them on QEMU's 8259A: IRQ 4 taken, then IRQ 0 above it.
struct service_row {
  const char* what;
  // 0x01 is normal EOI; 0x03 adds automatic EOI, where acknowledging leaves no in-service bit.
  uint8_t icw4;
  std::vector<uint8_t> commands; // to the master's command port, once both are taken
  uint8_t status;                // the command port read then
  bool read_isr;
};

TEST(pic_pair, end_of_interrupt_commands_and_status_reads_with_two_lines_in_service) {
  const service_row rows[] = {
      {"both in service", 0x01, {0x0B}, 0x11, true},
      {"a specific EOI clears the line it names, not the highest", 0x01, {0x0B, 0x64}, 0x01, true},
      {"a non-specific EOI clears the highest", 0x01, {0x0B, 0x20}, 0x10, true},
      {"an OCW3 without RR keeps status reads on ISR", 0x01, {0x0B, 0x48}, 0x11, true},
      {"a poll command without RR keeps them too", 0x01, {0x0B, 0x0C}, 0x11, true},
      {"IRR: both taken", 0x01, {0x0A}, 0x00, false},
      {"automatic EOI: nothing stays in service", 0x03, {0x0B}, 0x00, true},
  };
  for (const service_row& r : rows) {
    pic_pair p;
    for (auto [port, v] : {std::pair<uint16_t, uint8_t>{0x20, 0x11}, {0x21, 0x20}, {0x21, 0x04}, {0x21, r.icw4}, {0x21, 0xEE}}) p.out(port, 1, v);
    p.raise(4);
    EXPECT_EQ(p.acknowledge(), 0x24) << r.what;
    p.raise(0);
    EXPECT_EQ(p.acknowledge(), 0x20) << r.what << ": line 0 is above line 4";
    for (uint8_t c : r.commands) p.out(0x20, 1, c);
    EXPECT_EQ(p.in(0x20, 1), r.status) << r.what;
    EXPECT_EQ(p.master().now().read_isr, r.read_isr) << r.what;
  }
}

TEST(post_code_port, writes_are_kept_and_reads_float) {
  post_code_port p;
  // A one-byte access keeps only the low byte, 0x34 of 0x1234. The zero code written next is
  // recorded like any other.
  p.out(0x80, 1, 0x1234);
  p.out(0x80, 1, 0x00);
  EXPECT_EQ(p.codes().kept(), (std::vector<uint8_t>{0x34, 0x00}));
  EXPECT_EQ(p.in(0x80, 1), 0xFFu);
  EXPECT_EQ(p.in(0x80, 1), 0xFFu);
  EXPECT_EQ(p.reads(), 2u);
  EXPECT_EQ(floating_bus(2), 0xFFFFu);
  EXPECT_EQ(floating_bus(4), 0xFFFFFFFFu);
}

} // namespace
