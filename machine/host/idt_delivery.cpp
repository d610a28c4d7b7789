// The frame the processor pushes, the flags it changes and the EIP it saves, around the gate checks of tovrask_exceptions.
#include "host/idt_delivery.h"

#include <cstring>

#include "core/hex.h"

namespace tovrask {

namespace {
// Intel SDM vol. 3, 6.12.1: TF, VM, RF and NT are cleared on the way to any
// handler; an interrupt gate clears IF too, a trap gate leaves it.
constexpr uint32_t EFLAGS_TF = 1u << 8, EFLAGS_IF = 1u << 9, EFLAGS_NT = 1u << 14, EFLAGS_RF = 1u << 16, EFLAGS_VM = 1u << 17;
constexpr uint8_t TASK_GATE = 0x5;
bool interrupt_gate(uint8_t type) { return type == 0x6 || type == 0xE; }
bool gate_16bit(uint8_t type) { return type == 0x6 || type == 0x7; }

std::optional<uint8_t> byte_at(const user_view& m, uint32_t address) { return m.read8(address); }
} // namespace

raised_event classify_engine_event(uint32_t vector, uint32_t eip, const user_view& code) {
  auto v = static_cast<uint8_t>(vector);
  auto int_n = [&] { return byte_at(code, eip - 2) == 0xCD && byte_at(code, eip - 1) == v; };
  if (vector >= 32 || int_n()) return raised_event{v, true, eip - 2, eip, std::nullopt};
  if (vector == 3 && byte_at(code, eip - 1) == 0xCC) return raised_event{v, true, eip - 1, eip, std::nullopt};
  if (vector == 4 && byte_at(code, eip - 1) == 0xCE) return raised_event{v, true, eip - 1, eip, std::nullopt};
  return raised_event{v, false, eip, eip, std::nullopt};
}

host_delivery deliver_in_host(guest_context& cpu, user_view& memory, uint32_t idt_base, uint16_t idt_limit,
                              uint32_t gdt_base, uint16_t gdt_limit, const raised_event& e, const inner_ring* inner) {
  auto read_u64 = [&](uint32_t address) {
    auto low = memory.read32_for_processor(address), high = memory.read32_for_processor(address + 4);
    if (!low || !high) throw memory_error("the descriptor at " + hex(address) + " lies where no memory is mapped");
    return uint64_t{*low} | uint64_t{*high} << 32;
  };
  exceptions::idt_view idt{idt_base, idt_limit, read_u64};
  exceptions::gdt_view gdt{gdt_base, gdt_limit, read_u64};
  auto source = e.software ? exceptions::event_source::software_interrupt
                : e.external ? exceptions::event_source::external_interrupt
                             : exceptions::event_source::exception;
  exceptions::event first{e.vector, source, e.error_code};
  host_delivery d;
  const int cpl = static_cast<int>(cpu.get(reg::cs) & 3);
  d.route = exceptions::deliver(idt, first, cpl, &gdt);
  if (d.route.what == exceptions::outcome::kind::triple_fault) return d;
  const exceptions::gate& g = d.route.target;
  if (g.type == TASK_GATE) {
    d.task_gate = true;
    return d;
  }

  // Delivered as itself, a software interrupt returns past its
  // instruction; a fault on the way was raised by the instruction, so it
  // is the instruction's own address that is saved.
  bool direct = d.route.vector == e.vector && d.route.history.find(" -> ") == std::string::npos;
  uint32_t saved_eip = direct && e.software ? e.next : e.instruction;
  uint32_t eflags = cpu.get(reg::eflags);
  std::vector<uint32_t> pushed{eflags, cpu.get(reg::cs), saved_eip};
  if (d.route.error_code) pushed.push_back(*d.route.error_code);

  uint32_t width = gate_16bit(g.type) ? 2 : 4;
  uint32_t esp = cpu.get(reg::esp);
  // A handler in a more privileged, non-conforming segment runs on that
  // ring's stack, with the old stack's SS and ESP below the frame.
  const uint64_t code = read_u64(gdt_base + (g.selector & 0xFFF8u));
  const int dpl = static_cast<int>((code >> 45) & 3);
  const bool conforming = (code >> 42) & 1;
  std::optional<uint16_t> new_ss;
  if (!conforming && dpl < cpl) {
    if (dpl != 0 || !inner || width != 4) {
      d.not_modelled = dpl != 0 ? "a handler at CPL " + std::to_string(dpl) : !inner ? "a stack switch without a TSS" : "a 16-bit gate to an inner ring";
      return d;
    }
    if (inner->tss_limit < 11) {
      d.not_modelled = "a TSS of limit " + hex(inner->tss_limit) + ", too short for SS0:ESP0";
      return d;
    }
    auto esp0 = memory.read32_for_processor(inner->tss_base + 4), ss0 = memory.read32_for_processor(inner->tss_base + 8);
    if (!esp0 || !ss0) throw memory_error("the TSS at " + hex(inner->tss_base) + " lies where no memory is mapped");
    pushed.insert(pushed.begin(), {cpu.get(reg::ss), esp});
    esp = *esp0;
    new_ss = static_cast<uint16_t>(*ss0);
  }
  for (uint32_t value : pushed) {
    esp -= width;
    for (uint32_t k = 0; k < width; ++k) // little-endian: the low bytes for a 16-bit gate
      if (!memory.write8_for_processor(esp + k, static_cast<uint8_t>(value >> (8 * k))))
        throw memory_error("the exception frame would lie at " + hex(esp) + ", where no memory is");
  }
  d.frame_esp = esp;
  d.frame.assign(pushed.rbegin(), pushed.rend());
  if (width == 2)
    for (auto& w : d.frame) w &= 0xFFFF;

  eflags &= ~(EFLAGS_TF | EFLAGS_NT | EFLAGS_RF | EFLAGS_VM);
  if (interrupt_gate(g.type)) eflags &= ~EFLAGS_IF;
  d.handler = width == 2 ? (g.offset & 0xFFFF) : g.offset;
  // RPL := the new CPL: 0, or the caller's own in a conforming segment.
  d.handler_cs = static_cast<uint16_t>((g.selector & 0xFFFC) | (conforming ? cpl : 0));
  cpu.set(reg::eflags, eflags);
  if (new_ss) {
    inner->enter(d.handler_cs, *new_ss, esp);
    d.stack_switched = true;
  } else {
    cpu.set(reg::esp, esp);
    if (cpu.get(reg::cs) != d.handler_cs) cpu.set(reg::cs, d.handler_cs);
  }
  cpu.set(reg::eip, d.handler);
  return d;
}

} // namespace tovrask
