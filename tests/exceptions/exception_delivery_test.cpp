// Delivery through the IDT: gate checks and the double-fault rule.
#include <gtest/gtest.h>

#include <map>

#include "exception_delivery.h"

using namespace tovrask::exceptions;

namespace {

// Vector n has its gate at IDT_BASE + 8 * n, so vector 8 is read at 0x100140. The base is not
// zero, so code that forgot to add it would read the wrong gate.
constexpr uint32_t IDT_BASE = 0x100100;

// A 32-bit interrupt gate as the kernel's boot image stores it.
uint64_t interrupt_gate(uint32_t handler, uint8_t attributes = 0x8E) {
  // The high half holds the upper offset bits and the attributes, the low half the selector 0x10
  // and the lower offset bits. For 0x1009B8 with 0x8E they are 0x00108E00 and 0x001009B8. In the
  // attributes, bit 7 is present, bits 5 and 6 are the DPL and the low four bits the type, so 0x0E
  // is the same gate marked not present.
  return (uint64_t{handler & 0xFFFF0000u} | uint64_t{attributes} << 8) << 32 | (0x10u << 16) | (handler & 0xFFFF);
}

// A sparse table: a test names only the gates it needs. The limit is the offset of the last valid
// byte, so 2047 covers all 256 gates of 8 bytes.
struct idt {
  std::map<uint8_t, uint64_t> gates; // every other gate is all zero
  uint16_t limit = 2047;
  idt_view view() const {
    // The lambda keeps a pointer to this idt, so the view must not outlive it; the tests call
    // view() on tables that last through the delivery.
    return {IDT_BASE, limit, [this](uint32_t address) {
              const auto it = gates.find(static_cast<uint8_t>((address - IDT_BASE) / 8));
              return it == gates.end() ? 0 : it->second;
            }};
  }
};

// With only vector 8 filled, another vector finds an all-zero gate and raises #GP, whose own gate
// is empty too. That is what leads each case of the next test to #DF.
const idt boot_idt{{{8, interrupt_gate(0x1009B8)}}};

TEST(Gate, DecodesTheKernelsDoubleFaultGate) {
  const gate g = decode_gate(interrupt_gate(0x1009B8));
  EXPECT_EQ(g.offset, 0x1009B8u);
  EXPECT_EQ(g.selector, 0x10);
  EXPECT_EQ(g.type, 0xE);
  EXPECT_EQ(g.dpl, 0);
  EXPECT_TRUE(g.present);
  // Halves of the offset from distinct bytes: a decoder that mixed them up
  // (or combined them with &) fails here.
  EXPECT_EQ(decode_gate(interrupt_gate(0xA1B2C3D4, 0xEF)).offset, 0xA1B2C3D4u);
  // 0xEF is 1110 1111 in binary: present, DPL 3, type 0xF. The 0x8E gate above has DPL 0, so it
  // could not show whether the DPL bits are read at all.
  EXPECT_EQ(decode_gate(interrupt_gate(0, 0xEF)).dpl, 3);
  EXPECT_EQ(decode_gate(interrupt_gate(0, 0xEF)).type, 0xF);
}

TEST(Delivery, EveryFaultInHostModeEndsInTheDoubleFaultHandler) {
  const struct {
    const char* what;
    event e;
    // The number of #GP steps depends on the class of the first event. A benign one such as #UD is
    // followed serially by a #GP, and only the second #GP makes #DF; #GP and #PF combine with the
    // first #GP at once, so their histories are one step shorter.
    const char* history;
  } cases[] = {
      {"breakpoint", {3, event_source::software_interrupt}, "#BP -> #GP -> #GP -> #DF"},
      {"invalid opcode", {vec_invalid_opcode}, "#UD -> #GP -> #GP -> #DF"},
      {"x87 with CR0.EM", {vec_device_not_available}, "#NM -> #GP -> #GP -> #DF"},
      {"general protection", {vec_general_protection, event_source::exception, 0}, "#GP -> #GP -> #DF"},
      {"page fault", {vec_page_fault, event_source::exception, 2}, "#PF -> #GP -> #DF"},
      {"hypercall trap", {0xDE, event_source::software_interrupt}, "int 0xde -> #GP -> #GP -> #DF"},
      {"timer interrupt", {0x20, event_source::external_interrupt}, "int 0x20 -> #GP -> #GP -> #DF"},
  };
  for (const auto& c : cases) {
    const outcome o = deliver(boot_idt.view(), c.e);
    EXPECT_EQ(o.what, outcome::kind::handler) << c.what;
    EXPECT_EQ(o.vector, vec_double_fault) << c.what;
    EXPECT_EQ(o.target.offset, 0x1009B8u) << c.what;
    // The double fault pushes an error code of 0, which is not the same as pushing none: an empty
    // optional would fail here.
    EXPECT_EQ(o.error_code, std::optional<uint32_t>(0)) << c.what;
    EXPECT_EQ(o.history, c.history) << c.what;
  }
}

TEST(Delivery, GateChecks) {
  const struct {
    const char* what;
    idt table;
    event e;
    int cpl;
    outcome::kind kind;
    uint8_t vector;
    // For a fault on a gate the code is the vector times 8, plus 2 for the IDT and 1 for an
    // external event. Vector 0x80 from INT n gives 0x402, and 0x21 from outside gives 0x10B. Empty
    // braces mean that nothing is pushed.
    std::optional<uint32_t> error_code;
  } cases[] = {
      {"present gate takes the exception with its error code",
       {{{13, interrupt_gate(0x2000)}}}, {13, event_source::exception, 0x18}, 0, outcome::kind::handler, 13, 0x18},
      {"#AC takes its gate with its error code",
       {{{17, interrupt_gate(0x2000)}}}, {17, event_source::exception, 0}, 0, outcome::kind::handler, 17, 0},
      {"INT n to an exception's gate pushes no error code",
       {{{13, interrupt_gate(0x2000)}}}, {13, event_source::software_interrupt}, 0, outcome::kind::handler, 13, {}},
      {"software interrupt above the gate's DPL faults #GP with the IDT error code",
       {{{0x80, interrupt_gate(0x3000)}, {13, interrupt_gate(0x2000)}}}, {0x80, event_source::software_interrupt}, 3,
       outcome::kind::handler, 13, (0x80u << 3) | 2},
      {"an external interrupt ignores the DPL",
       {{{0x80, interrupt_gate(0x3000)}}}, {0x80, event_source::external_interrupt}, 3, outcome::kind::handler, 0x80, {}},
      {"valid but not present gate is #NP, with EXT for external events",
       {{{0x21, interrupt_gate(0x3000, 0x0E)}, {11, interrupt_gate(0x2000)}}}, {0x21, event_source::external_interrupt}, 0,
       outcome::kind::handler, 11, (0x21u << 3) | 3},
      {"a vector past the IDT limit is #GP",
       {{{8, interrupt_gate(0x1009B8)}, {13, interrupt_gate(0x2000)}}, 0x6F}, {0xDE, event_source::software_interrupt}, 0,
       outcome::kind::handler, 13, (0xDEu << 3) | 2},
      {"an empty IDT shuts the processor down", {}, {vec_invalid_opcode}, 0, outcome::kind::triple_fault, 0, {}},
      {"a not-present double-fault gate shuts it down",
       {{{8, interrupt_gate(0x1009B8, 0x0E)}}}, {vec_general_protection, event_source::exception, 0}, 0,
       outcome::kind::triple_fault, 0, {}},
      {"a page fault whose gate is missing becomes a double fault",
       {{{8, interrupt_gate(0x1009B8)}, {13, interrupt_gate(0x2000)}}}, {vec_page_fault, event_source::exception, 7}, 0,
       outcome::kind::handler, 8, 0},
      {"a benign exception's fault is handled serially, no double fault",
       {{{8, interrupt_gate(0x1009B8)}, {13, interrupt_gate(0x2000)}}}, {vec_invalid_opcode}, 0, outcome::kind::handler,
       13, (6u << 3) | 2},
  };
  // An all-zero gate gives #GP although its present bit is clear too, while a valid type with that
  // bit clear gives #NP, so the type has to be checked before presence. The limit 0x6F ends
  // exactly with vector 13's gate, bytes 0x68 to 0x6F, so the #GP handler is still reachable
  // there.
  for (const auto& c : cases) {
    const outcome o = deliver(c.table.view(), c.e, c.cpl);
    EXPECT_EQ(o.what, c.kind) << c.what << ": " << o.history;
    // After a triple fault there is no handler, so the vector and error code in those rows are
    // placeholders and are not compared.
    if (c.kind != outcome::kind::handler) continue;
    EXPECT_EQ(o.vector, c.vector) << c.what << ": " << o.history;
    EXPECT_EQ(o.error_code, c.error_code) << c.what << ": " << o.history;
  }
}

TEST(Delivery, ClassesOfTheDoubleFaultRule) {
  // The class does not follow from having an error code: vector 0 is contributory without one, and
  // 17 is benign with one.
  for (int v : {0, 10, 11, 12, 13}) EXPECT_EQ(classify(v), exception_class::contributory) << v;
  for (int v : {1, 2, 3, 4, 5, 6, 7, 9, 16, 17, 18, 19, 0x20, 0xDE}) EXPECT_EQ(classify(v), exception_class::benign) << v;
  EXPECT_EQ(classify(14), exception_class::page_fault);
  EXPECT_EQ(classify(8), exception_class::double_fault);
}

// Table 6-5 whole: a contributory fault then a page fault is serial, the
// one pair a careless rule makes a double fault.
TEST(Delivery, SecondFaultsCombineByTheDoubleFaultRule) {
  using c = exception_class;
  using r = combination;
  // Four first classes with three second ones make the 12 rows. double_fault never stands second,
  // since it results from combining two faults; standing first, it turns a contributory fault or a
  // page fault into a shutdown.
  const struct {
    c first, second;
    r then;
  } cases[] = {
      {c::benign, c::benign, r::serial},           {c::benign, c::contributory, r::serial},
      {c::benign, c::page_fault, r::serial},       {c::contributory, c::benign, r::serial},
      {c::contributory, c::contributory, r::double_fault},
      {c::contributory, c::page_fault, r::serial}, {c::page_fault, c::benign, r::serial},
      {c::page_fault, c::contributory, r::double_fault},
      {c::page_fault, c::page_fault, r::double_fault},
      {c::double_fault, c::benign, r::serial},     {c::double_fault, c::contributory, r::shutdown},
      {c::double_fault, c::page_fault, r::shutdown},
  };
  // The classes are cast to int for the failure message, because a scoped enumeration has no
  // stream output of its own.
  for (const auto& k : cases)
    EXPECT_EQ(combine(k.first, k.second), k.then) << int(k.first) << " then " << int(k.second);
}

// SDM 6.13: #DF, #TS, #NP, #SS, #GP, #PF, #AC and #CP push an error code.
TEST(Delivery, TheVectorsThatPushAnErrorCode) {
  // This covers the 32 exception vectors by number alone. The source matters as well: in
  // GateChecks an INT n to vector 13 pushes no code.
  for (int v = 0; v < 32; ++v) {
    const bool pushes = v == 8 || (v >= 10 && v <= 14) || v == 17 || v == 21;
    EXPECT_EQ(pushes_error_code(static_cast<uint8_t>(v)), pushes) << v;
  }
}

} // namespace
