// Host-mode delivery: the frame, the saved EIP, the flags and the handler for each kind of gate and event.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <tuple>

#include "idt_delivery_fixture.h"

using namespace tovrask;

namespace {

using namespace tovrask::idt_fixture;

struct row {
  const char* name;
  std::vector<std::pair<unsigned, uint64_t>> gates; // the rest of the IDT is zero
  raised_event event;
  uint8_t vector;                       // delivered in the end
  std::vector<uint32_t> frame;          // from [ESP] up
  uint32_t eflags_after;
};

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
