// Host-mode delivery: the frame, the saved EIP, the flags and the handler for each kind of gate and event.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <tuple>

#include "host/idt_delivery.h"

using namespace tovrask;

namespace {

constexpr uint32_t idt_base = 0x1000;
constexpr uint32_t stack_top = 0x8000;
constexpr uint32_t handler = 0x1009B8;
constexpr uint32_t flags_in = 0x00000346; // IF, TF, ZF, PF, reserved bit 1

// Registers only: delivery touches nothing else of the guest.
class registers final : public guest_context {
public:
  registers() { r_ = {{reg::esp, stack_top}, {reg::eflags, flags_in}, {reg::cs, 0x10}, {reg::eip, 0x104377}}; }
  uint32_t get(reg r) const override { return r_.count(r) ? r_.at(r) : 0; }
  void set(reg r, uint32_t v) override { r_[r] = v; }
  user_view& memory() override { throw std::logic_error("not used"); }
  const disassembler& decoder() const override { throw std::logic_error("not used"); }
  std::optional<insn> instruction_at(uint32_t) const override { return std::nullopt; }
  std::string describe(uint32_t) const override { return {}; }
  void record(trace_detail) override {}
  void end(stop) override {}

private:
  std::map<reg, uint32_t> r_;
};

uint64_t gate(uint32_t offset, uint16_t selector, uint8_t type_attr) {
  return uint64_t(offset & 0xFFFF) | uint64_t(selector) << 16 | uint64_t(type_attr) << 40 | uint64_t(offset >> 16) << 48;
}

// The kernel's GDT: TSS 0x08, code 0x10, data 0x18, user code 0x20, user data 0x28.
constexpr uint32_t gdt_base = 0x9000;
constexpr uint16_t gdt_limit = 6 * 8 - 1;
constexpr uint64_t gdt_entries[] = {0, 0x0000890000000067, 0x00CF9A000000FFFF, 0x00CF92000000FFFF, 0x00CFFA000000FFFF,
                                    0x00CFF2000000FFFF};

struct machine_memory {
  physical_memory physical;
  physical_memory& m = physical;
  user_view linear{physical}; // paging off: linear is physical
  machine_memory() {
    m.add_bank(0, 0x10000, "ram");
    std::memcpy(m.bytes(gdt_base, sizeof gdt_entries).data(), gdt_entries, sizeof gdt_entries);
  }
  void set_descriptor(uint16_t selector, uint64_t raw) { std::memcpy(m.bytes(gdt_base + (selector & ~7u), 8).data(), &raw, 8); }
  void set_gate(unsigned vector, uint64_t raw) { std::memcpy(m.bytes(idt_base + 8 * vector, 8).data(), &raw, 8); }
  uint32_t word(uint32_t a) const { return m.read32(a); }
  uint16_t half(uint32_t a) const { return static_cast<uint16_t>(m.read32(a)); }
};

struct row {
  const char* name;
  std::vector<std::pair<unsigned, uint64_t>> gates; // the rest of the IDT is zero
  raised_event event;
  uint8_t vector;                       // delivered in the end
  std::vector<uint32_t> frame;          // from [ESP] up
  uint32_t eflags_after;
};

constexpr uint8_t INT32 = 0x8E, TRAP32 = 0x8F;

TEST(idt_delivery, frame_saved_eip_and_flags_for_each_road_to_a_handler) {
  const row rows[] = {
      // The kernel's IDT: only gate 8. Every road ends in the double fault,
      // which saves the address of the instruction that started it.
      {"int 0xde on the kernel's IDT", {{8, gate(handler, 0x10, INT32)}}, {0xDE, true, 0x104377, 0x104379, {}}, 8,
       {0, 0x104377, 0x10, flags_in}, 0x46},
      {"ud2 on the kernel's IDT", {{8, gate(handler, 0x10, INT32)}}, {6, false, 0x104000, 0x104000, {}}, 8,
       {0, 0x104000, 0x10, flags_in}, 0x46},
      {"int3 on the kernel's IDT", {{8, gate(handler, 0x10, INT32)}}, {3, true, 0x104000, 0x104001, {}}, 8,
       {0, 0x104000, 0x10, flags_in}, 0x46},
      // A gate of its own: a trap returns past its instruction, a trap gate keeps IF.
      {"int3 to a trap gate", {{3, gate(0x2000, 0x10, TRAP32)}}, {3, true, 0x104000, 0x104001, {}}, 3,
       {0x104001, 0x10, flags_in}, 0x246},
      {"int 0x80 to an interrupt gate", {{0x80, gate(0x2000, 0x10, INT32)}}, {0x80, true, 0x104000, 0x104002, {}}, 0x80,
       {0x104002, 0x10, flags_in}, 0x46},
      {"#GP with its error code", {{13, gate(0x2000, 0x10, INT32)}}, {13, false, 0x104000, 0x104000, 0x48}, 13,
       {0x48, 0x104000, 0x10, flags_in}, 0x46},
      {"#NM has no error code", {{7, gate(0x2000, 0x10, TRAP32)}}, {7, false, 0x104000, 0x104000, {}}, 7,
       {0x104000, 0x10, flags_in}, 0x246},
      // #UD meets a not-present gate: #NP (benign first: no double fault),
      // whose own gate is there and gets the IDT error code.
      {"#UD to a gate not present", {{6, gate(0x2000, 0x10, 0x0E)}, {11, gate(0x3000, 0x10, INT32)}}, {6, false, 0x104000, 0x104000, {}}, 11,
       {6 * 8 + 2, 0x104000, 0x10, flags_in}, 0x46},
  };
  for (auto& r : rows) {
    machine_memory mem;
    for (auto& [v, raw] : r.gates) mem.set_gate(v, raw);
    registers cpu;
    host_delivery d = deliver_in_host(cpu, mem.linear, idt_base, 2047, gdt_base, gdt_limit, r.event);
    ASSERT_EQ(d.route.what, exceptions::outcome::kind::handler) << r.name;
    EXPECT_EQ(d.route.vector, r.vector) << r.name;
    EXPECT_EQ(d.frame, r.frame) << r.name;
    EXPECT_EQ(d.frame_esp, stack_top - 4 * r.frame.size()) << r.name;
    EXPECT_EQ(cpu.get(reg::esp), d.frame_esp) << r.name;
    for (size_t n = 0; n < r.frame.size(); ++n) EXPECT_EQ(mem.word(d.frame_esp + 4 * n), r.frame[n]) << r.name << " word " << n;
    EXPECT_EQ(cpu.get(reg::eip), d.handler) << r.name;
    EXPECT_EQ(d.handler, r.vector == 8 ? handler : r.vector == 11 ? 0x3000u : 0x2000u) << r.name;
    EXPECT_EQ(cpu.get(reg::eflags), r.eflags_after) << r.name << ": TF cleared always, IF by an interrupt gate";
    EXPECT_EQ(mem.word(stack_top), 0u) << r.name << ": nothing above the old stack top";
  }
}

TEST(idt_delivery, a_16_bit_gate_pushes_words) {
  machine_memory mem;
  mem.set_gate(0x80, gate(0x2345, 0x10, 0x86));
  registers cpu;
  host_delivery d = deliver_in_host(cpu, mem.linear, idt_base, 2047, gdt_base, gdt_limit, {0x80, true, 0x4000, 0x4002, {}});
  EXPECT_EQ(d.frame_esp, stack_top - 6);
  EXPECT_EQ(mem.half(d.frame_esp), 0x4002);
  EXPECT_EQ(mem.half(d.frame_esp + 2), 0x10);
  EXPECT_EQ(mem.half(d.frame_esp + 4), flags_in & 0xFFFF);
  EXPECT_EQ(cpu.get(reg::eip), 0x2345u);
}

TEST(idt_delivery, a_triple_fault_leaves_every_register_and_the_stack_alone) {
  machine_memory mem; // an empty IDT: every gate of type 0, which is no gate type (#GP)
  registers cpu;
  host_delivery d = deliver_in_host(cpu, mem.linear, idt_base, 2047, gdt_base, gdt_limit, {0xDE, true, 0x104377, 0x104379, {}});
  EXPECT_EQ(d.route.what, exceptions::outcome::kind::triple_fault);
  EXPECT_EQ(d.route.history, "int 0xde -> #GP -> #GP -> #DF -> #GP -> triple fault");
  EXPECT_EQ(cpu.get(reg::esp), stack_top);
  EXPECT_EQ(cpu.get(reg::eip), 0x104377u);
  EXPECT_EQ(mem.word(stack_top - 4), 0u);
}

TEST(idt_delivery, a_task_gate_is_reported_and_nothing_is_pushed) {
  machine_memory mem;
  mem.set_gate(8, gate(0, 0x30, 0x85));
  registers cpu;
  host_delivery d = deliver_in_host(cpu, mem.linear, idt_base, 2047, gdt_base, gdt_limit, {13, false, 0x4000, 0x4000, {}});
  EXPECT_TRUE(d.task_gate);
  EXPECT_EQ(cpu.get(reg::esp), stack_top);
}

TEST(idt_delivery, a_frame_outside_memory_throws) {
  machine_memory mem;
  mem.set_gate(3, gate(0x2000, 0x10, INT32));
  registers cpu;
  cpu.set(reg::esp, 0x20000);
  EXPECT_THROW(deliver_in_host(cpu, mem.linear, idt_base, 2047, gdt_base, gdt_limit, {3, true, 0x4000, 0x4001, {}}), memory_error);
}

// The double fault's gate with another code selector: the processor checks
// the segment before it pushes anything, and a fault there, during the
// delivery of #DF, shuts it down. A selector with an RPL is loaded with the
// RPL of CPL 0.
TEST(idt_delivery, the_code_segment_of_a_gate_is_checked) {
  constexpr uint64_t kernel_code = gdt_entries[2];
  struct selector_row {
    uint16_t selector;
    const char* history; // empty: delivered
    uint64_t last = gdt_entries[5]; // the descriptor at 0x28, the table's last
    uint16_t limit = gdt_limit;
  } rows[] = {
      {0x0010, ""},
      {0x0013, ""},
      {0x0028, "", kernel_code},                                     // ends exactly at the limit
      {0x0028, "#GP -> #GP -> #DF -> #GP -> triple fault", kernel_code, gdt_limit - 1}, // one byte past it
      {0x0000, "#GP -> #GP -> #DF -> #GP -> triple fault"},          // null
      {0x0050, "#GP -> #GP -> #DF -> #GP -> triple fault"},          // past the GDT's limit
      {0x0048, "#GP -> #GP -> #DF -> #GP -> triple fault"},
      {0x000B, "#GP -> #GP -> #DF -> #GP -> triple fault"},          // the TSS: a system descriptor
      {0x0018, "#GP -> #GP -> #DF -> #GP -> triple fault"},          // data
      {0x0020, "#GP -> #GP -> #DF -> #GP -> triple fault"},          // code of DPL 3
      {0x0014, "#GP -> #GP -> #DF -> #GP -> triple fault"},          // TI: no LDT
  };
  for (auto& r : rows) {
    machine_memory mem;
    mem.set_descriptor(0x28, r.last);
    mem.set_gate(8, gate(handler, r.selector, INT32));
    registers cpu; // a #GP, with no gate of its own: a second #GP, the double fault
    host_delivery d = deliver_in_host(cpu, mem.linear, idt_base, 2047, gdt_base, r.limit, {13, false, 0x4000, 0x4000, 0});
    if (!*r.history) {
      ASSERT_EQ(d.route.what, exceptions::outcome::kind::handler) << r.selector;
      EXPECT_EQ(cpu.get(reg::cs), r.selector & 0xFFFCu) << r.selector;
      EXPECT_EQ(d.frame[2], 0x10u) << r.selector << ": the interrupted CS";
    } else {
      EXPECT_EQ(d.route.what, exceptions::outcome::kind::triple_fault) << r.selector;
      EXPECT_EQ(d.route.history, r.history) << r.selector;
      EXPECT_EQ(cpu.get(reg::esp), stack_top) << r.selector;
    }
  }
  // A code segment not present: #NP, also contributory.
  machine_memory mem;
  mem.set_gate(8, gate(handler, 0x10, INT32));
  mem.set_descriptor(0x10, gdt_entries[2] & ~(uint64_t(1) << 47));
  registers cpu;
  host_delivery d = deliver_in_host(cpu, mem.linear, idt_base, 2047, gdt_base, gdt_limit, {13, false, 0x4000, 0x4000, 0});
  EXPECT_EQ(d.route.history, "#GP -> #GP -> #DF -> #NP -> triple fault");
}

// From ring 3: a handler in a non-conforming ring 0 segment runs on ring 0's stack from the TSS, the
// old SS:ESP pushed; one in a conforming segment stays at CPL 3 on the stack it had. The TSS needs
// SS0:ESP0 within its limit, its bytes 4 to 11, or the gate raises #TS (here with no gate of its own,
// nor one for #GP or #DF). TF, NT, RF and VM are cleared on the way.
TEST(idt_delivery, from_ring_3_by_the_code_segment_and_the_tss) {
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
    inner_ring inner{tss, r.tss_limit, [&](uint16_t cs, uint16_t ss, uint32_t esp) { entered.emplace(cs, ss, esp); }, 0, false, {}};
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

struct classify_row {
  const char* name;
  std::vector<uint8_t> code; // at 0x4000
  uint32_t vector, eip;
  bool software;
  uint32_t instruction;
};

TEST(idt_delivery, engine_events_are_told_apart_by_vector_and_the_bytes_before_eip) {
  const classify_row rows[] = {
      {"int 0xde", {0xCD, 0xDE}, 0xDE, 0x4002, true, 0x4000},
      {"int3", {0xCC}, 3, 0x4001, true, 0x4000},
      {"int $3", {0xCD, 0x03}, 3, 0x4002, true, 0x4000},
      {"into", {0xCE}, 4, 0x4001, true, 0x4000},
      {"int $0x0d", {0xCD, 0x0D}, 13, 0x4002, true, 0x4000},
      {"#GP at a segment load", {0x8E, 0xD8}, 13, 0x4000, false, 0x4000},
      {"#NM at fld1", {0xD9, 0xE8}, 7, 0x4000, false, 0x4000},
      {"#DE after an int of another vector", {0xCD, 0x21, 0xF7, 0xF1}, 0, 0x4002, false, 0x4002},
  };
  for (auto& r : rows) {
    machine_memory mem;
    std::memcpy(mem.m.bytes(0x4000, static_cast<uint32_t>(r.code.size())).data(), r.code.data(), r.code.size());
    raised_event e = classify_engine_event(r.vector, r.eip, mem.linear);
    EXPECT_EQ(e.vector, r.vector) << r.name;
    EXPECT_EQ(e.software, r.software) << r.name;
    EXPECT_EQ(e.instruction, r.instruction) << r.name;
    EXPECT_EQ(e.next, r.eip) << r.name;
  }
}

} // namespace

namespace {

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

TEST(idt_delivery, a_handler_in_ring_1_gets_its_stack_or_a_ts_with_the_selector) {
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
    inner_ring inner{tss, r.tss_limit, [&](uint16_t cs, uint16_t ss, uint32_t esp) { entered.emplace(cs, ss, esp); }, 0x08, false, {}};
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
TEST(idt_delivery, a_page_fault_while_pushing_the_frame_becomes_a_double_fault) {
  machine_memory mem;
  mem.set_gate(0x80, gate(0x2000, 0x10, INT32));
  mem.set_gate(14, gate(0x2000, 0x10, INT32));
  mem.set_gate(8, gate(0x2000, 0x10, INT32));
  registers cpu;
  cpu.set(reg::esp, 0x20000); // past the RAM: here, where the tables map nothing
  inner_ring inner{0, 0, {}, 0, false, [](uint32_t, bool user) -> std::optional<uint32_t> { return user ? 6u : 2u; }};
  host_delivery d = deliver_in_host(cpu, mem.linear, idt_base, 2047, gdt_base, gdt_limit, {0x80, true, 0x4000, 0x4002, {}}, &inner);
  EXPECT_EQ(d.route.what, exceptions::outcome::kind::triple_fault);
  EXPECT_EQ(d.route.history, "int 0x80 -> #PF -> #PF -> #DF -> #PF -> triple fault");
  EXPECT_EQ(cpu.get(reg::cr2), 0x1FFFCu);
  EXPECT_EQ(cpu.get(reg::esp), 0x20000u);
}

} // namespace
