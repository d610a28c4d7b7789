// Delivery into an inner ring: the stack from the TSS, the faults its fields raise, a frame that cannot be pushed.
#include <gtest/gtest.h>

#include <tuple>

#include "idt_delivery_fixture.h"

using namespace tovrask;

namespace {

using namespace tovrask::idt_fixture;

// From ring 3: a handler in a non-conforming ring 0 segment runs on ring 0's stack from the TSS, the
// old SS:ESP pushed; one in a conforming segment stays at CPL 3 on the stack it had. The TSS needs
// SS0:ESP0 within its limit, its bytes 4 to 11, or the gate raises #TS (here with no gate of its own,
// nor one for #GP or #DF). TF, NT, RF and VM are cleared on the way.
TEST(inner_ring_delivery, from_ring_3_by_the_code_segment_and_the_tss) {
  constexpr uint32_t tss = 0xA000, esp0 = 0x7000, user_esp = 0x6000;
  constexpr uint32_t user_flags = 0x00004346; // NT, IF, TF, ZF, PF
  struct ring_row {
    const char* what;
    uint64_t code;      // the gate's segment, 0x10
    uint16_t tss_limit;
    bool switched;
    const char* triple; // the road to a triple fault, or empty
  } rows[] = {
      {"non-conforming ring 0: ring 0's stack", gdt_entries[2], 0x67, true, ""},
      {"a TSS ending exactly at SS0's last byte", gdt_entries[2], 11, true, ""},
      {"a TSS one byte short of SS0", gdt_entries[2], 10, false, "int 0x80 -> #TS -> #GP -> #DF -> #GP -> triple fault"},
      {"conforming: the caller's stack", 0x00CF9E000000FFFF, 0x67, false, ""},
  };
  for (const ring_row& r : rows) {
    machine_memory mem;
    mem.set_descriptor(0x10, r.code);
    mem.set_gate(0x80, gate(0x2000, 0x10, 0xEE)); // an interrupt gate of DPL 3
    std::memcpy(mem.m.bytes(tss + 4, 4).data(), &esp0, 4);
    const uint32_t ss0 = 0x18;
    std::memcpy(mem.m.bytes(tss + 8, 4).data(), &ss0, 4);
    registers cpu;
    cpu.set(reg::cs, 0x23), cpu.set(reg::ss, 0x2B), cpu.set(reg::esp, user_esp), cpu.set(reg::eflags, user_flags);
    std::optional<std::tuple<uint16_t, uint16_t, uint32_t>> entered;
    inner_ring inner{tss, r.tss_limit, [&](uint16_t cs, uint16_t ss, uint32_t esp) { entered.emplace(cs, ss, esp); }, 0, false, {}, {}};
    host_delivery d = deliver_in_host(cpu, mem.linear, idt_base, 2047, gdt_base, gdt_limit, {0x80, true, 0x4000, 0x4002, {}}, &inner);
    EXPECT_EQ(d.not_modelled, "") << r.what;
    if (*r.triple) {
      EXPECT_EQ(d.route.history, r.triple) << r.what;
      EXPECT_EQ(cpu.get(reg::esp), user_esp) << r.what;
      continue;
    }
    ASSERT_EQ(d.route.what, exceptions::outcome::kind::handler) << r.what;
    EXPECT_EQ(d.stack_switched, r.switched) << r.what;
    EXPECT_EQ(entered.has_value(), r.switched) << r.what;
    if (r.switched) {
      EXPECT_EQ(*entered, std::make_tuple(uint16_t{0x10}, uint16_t{0x18}, esp0 - 20)) << r.what;
      EXPECT_EQ(d.frame, (std::vector<uint32_t>{0x4002, 0x23, user_flags, user_esp, 0x2B})) << r.what;
    } else {
      EXPECT_EQ(d.frame_esp, user_esp - 12) << r.what;
      EXPECT_EQ(cpu.get(reg::esp), user_esp - 12) << r.what;
      EXPECT_EQ(d.frame, (std::vector<uint32_t>{0x4002, 0x23, user_flags})) << r.what;
      EXPECT_EQ(cpu.get(reg::cs), 0x13u) << r.what << ": CPL stays 3";
    }
    EXPECT_EQ(cpu.get(reg::eflags), 0x46u) << r.what << ": NT and TF cleared, IF by the interrupt gate";
    EXPECT_EQ(cpu.get(reg::eip), 0x2000u) << r.what;
  }
}
// A TSS at 0xA000 of SS1:ESP1 `ss1`:0x7000, gate 0x80 (DPL 3) to ring 1's code at 0x30, and gates of its
// own for #TS and #DF to ring 0 at 0x10 (SS0 0x18): where int 0x80 from ring 3 ends.
struct ring1_row {
  const char* what;
  uint32_t ss1;
  uint16_t tss_limit;
  uint8_t vector;    // delivered in the end
  std::optional<uint32_t> error;
  uint16_t cs, ss;   // entered
};

TEST(inner_ring_delivery, a_handler_in_ring_1_gets_its_stack_or_a_ts_with_the_selector) {
  constexpr uint32_t tss = 0xA000, esp0 = 0x7800, esp1 = 0x7000, user_esp = 0x6000;
  const ring1_row rows[] = {
      {"ring 1's own stack", 0x39, 0x67, 0x80, {}, 0x31, 0x39},
      {"SS1 null", 0, 0x67, 10, 0, 0x10, 0x18},
      {"SS1 of RPL 3", 0x3B, 0x67, 10, 0x38, 0x10, 0x18},
      {"SS1 of DPL 3", 0x29, 0x67, 10, 0x28, 0x10, 0x18},
      {"SS1 code", 0x31, 0x67, 10, 0x30, 0x10, 0x18},
      {"SS1 not present", 0x41, 0x67, 10, 0x40, 0x10, 0x18},
      {"SS1 past the GDT", 0x101, 0x67, 10, 0x100, 0x10, 0x18},
      {"SS1 in an LDT", 0x3D, 0x67, 10, 0x3C, 0x10, 0x18},
      {"a TSS that ends in ESP1", 0x39, 0x0F, 10, 0x08, 0x10, 0x18},
      {"a TSS that ends in SS1's dword", 0x39, 0x12, 10, 0x08, 0x10, 0x18},
      {"a TSS that holds all of SS1", 0x39, 0x13, 0x80, {}, 0x31, 0x39},
  };
  for (const ring1_row& r : rows) {
    machine_memory mem;
    mem.set_descriptor(0x30, 0x00CFBA000000FFFF); // code, DPL 1
    mem.set_descriptor(0x38, 0x00CFB2000000FFFF); // data, DPL 1
    mem.set_descriptor(0x40, 0x00CF32000000FFFF); // data, DPL 1, not present
    mem.set_gate(0x80, gate(0x2000, 0x30, 0xEE));
    mem.set_gate(10, gate(0x3000, 0x10, INT32));
    mem.set_gate(8, gate(0x3800, 0x10, INT32));
    const uint32_t words[] = {0, esp0, 0x18, esp1, r.ss1};
    std::memcpy(mem.m.bytes(tss, sizeof words).data(), words, sizeof words);
    registers cpu;
    cpu.set(reg::cs, 0x23), cpu.set(reg::ss, 0x2B), cpu.set(reg::esp, user_esp);
    std::optional<std::tuple<uint16_t, uint16_t, uint32_t>> entered;
    inner_ring inner{tss, r.tss_limit, [&](uint16_t cs, uint16_t ss, uint32_t esp) { entered.emplace(cs, ss, esp); }, 0x08, false, {}, {}};
    host_delivery d = deliver_in_host(cpu, mem.linear, idt_base, 2047, gdt_base, 0x47, {0x80, true, 0x4000, 0x4002, {}}, &inner);
    ASSERT_EQ(d.route.what, exceptions::outcome::kind::handler) << r.what << ": " << d.route.history;
    EXPECT_EQ(d.route.vector, r.vector) << r.what;
    EXPECT_EQ(d.route.error_code, r.error) << r.what;
    ASSERT_TRUE(entered) << r.what;
    EXPECT_EQ(std::get<0>(*entered), r.cs) << r.what;
    EXPECT_EQ(std::get<1>(*entered), r.ss) << r.what;
    // A fault saves the int's own address; the int itself returns past it.
    EXPECT_EQ(d.frame[r.error ? 1 : 0], r.error ? 0x4000u : 0x4002u) << r.what;
  }
}

// The frame's page is not mapped: the first push raises #PF with CR2 at its address; delivering that
// #PF meets the same page, which the double-fault rule makes #DF, and #DF there shuts the processor down.
TEST(inner_ring_delivery, a_page_fault_while_pushing_the_frame_becomes_a_double_fault) {
  machine_memory mem;
  mem.set_gate(0x80, gate(0x2000, 0x10, INT32));
  mem.set_gate(14, gate(0x2000, 0x10, INT32));
  mem.set_gate(8, gate(0x2000, 0x10, INT32));
  registers cpu;
  cpu.set(reg::esp, 0x20000); // past the RAM: here, where the tables map nothing
  inner_ring inner{0, 0, {}, 0, false, [](uint32_t, bool user) -> std::optional<uint32_t> { return user ? 6u : 2u; }, {}};
  host_delivery d = deliver_in_host(cpu, mem.linear, idt_base, 2047, gdt_base, gdt_limit, {0x80, true, 0x4000, 0x4002, {}}, &inner);
  EXPECT_EQ(d.route.what, exceptions::outcome::kind::triple_fault);
  EXPECT_EQ(d.route.history, "int 0x80 -> #PF -> #PF -> #DF -> #PF -> triple fault");
  EXPECT_EQ(cpu.get(reg::cr2), 0x1FFFCu);
  EXPECT_EQ(cpu.get(reg::esp), 0x20000u);
}

} // namespace