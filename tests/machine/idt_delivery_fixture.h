// What the delivery tests share: registers without an engine, RAM with a GDT of the kernel's kind, gates made to order.
#pragma once

#include <cstring>
#include <map>
#include <stdexcept>

#include "host/idt_delivery.h"

namespace tovrask::idt_fixture {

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

constexpr uint8_t INT32 = 0x8E, TRAP32 = 0x8F;

} // namespace tovrask::idt_fixture
