// The frame the processor pushes, the flags it changes and the EIP it saves, around the gate checks of tovrask_exceptions.
#include "host/idt_delivery.h"

#include <cstring>

#include "core/hex.h"
#include "host/inner_stack.h"

namespace tovrask {

namespace {
// Intel SDM vol. 3, 6.12.1: TF, VM, RF and NT are cleared on the way to any
// handler; an interrupt gate clears IF too, a trap gate leaves it.
constexpr uint32_t EFLAGS_TF = 1u << 8, EFLAGS_IF = 1u << 9, EFLAGS_NT = 1u << 14, EFLAGS_RF = 1u << 16, EFLAGS_VM = 1u << 17;
constexpr uint8_t TASK_GATE = 0x5;
// Rounds of faults on the way: the double-fault rule ends any chain sooner.
constexpr int max_rounds = 8;
bool interrupt_gate(uint8_t type) { return type == 0x6 || type == 0xE; }
bool gate_16bit(uint8_t type) { return type == 0x6 || type == 0x7; }

std::optional<uint8_t> byte_at(const user_view& m, uint32_t address) { return m.read8(address); }

// What one attempt to make the handler's frame did: pushed it (and set
// the registers), met a fault, or found a road this machine does not take.
struct attempt {
  std::optional<exceptions::event> fault;
  std::string not_modelled;
};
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
  exceptions::event current{e.vector, source, e.error_code};
  host_delivery d;
  int cpl = static_cast<int>(cpu.get(reg::cs) & 3);
  uint32_t fault_eip = e.instruction; // where a fault on the way returns: in a new task, its EIP
  std::string history;
  bool on_the_way = false; // a fault was raised: the instruction's own address is saved

  // One try at the frame for the gate `route` found.
  auto push_frame = [&](const exceptions::outcome& route) -> attempt {
    const exceptions::gate& g = route.target;
    // Delivered as itself, a software interrupt returns past its
    // instruction; a fault on the way was raised by the instruction.
    uint32_t saved_eip = !on_the_way && e.software ? e.next : fault_eip;
    uint32_t eflags = cpu.get(reg::eflags);
    std::vector<uint32_t> pushed{eflags, cpu.get(reg::cs), saved_eip};
    if (route.error_code) pushed.push_back(*route.error_code);

    const uint32_t width = gate_16bit(g.type) ? 2 : 4;
    uint32_t esp = cpu.get(reg::esp);
    // A handler in a more privileged, non-conforming segment runs on that
    // ring's stack, with the old stack's SS and ESP below the frame.
    const uint64_t code = read_u64(gdt_base + (g.selector & 0xFFF8u));
    const int dpl = static_cast<int>((code >> 45) & 3);
    const bool conforming = (code >> 42) & 1;
    const int new_cpl = conforming ? cpl : dpl;
    std::optional<uint16_t> new_ss;
    if (new_cpl < cpl) {
      if (!inner) return {std::nullopt, "a stack switch without a TSS"};
      task_register_view tss{inner->tss_base, inner->tss_limit, inner->tss_selector, inner->tss_16bit};
      auto descriptor = [&](uint16_t selector) -> std::optional<uint64_t> {
        if ((selector & 0xFFF8u) + 7 > gdt_limit) return std::nullopt;
        return read_u64(gdt_base + (selector & 0xFFF8u));
      };
      auto stack = inner_stack(tss, new_cpl, [&](uint32_t a) { return memory.read32_for_processor(a); }, descriptor);
      if (auto* fault = std::get_if<exceptions::event>(&stack)) return {*fault, {}};
      const ring_stack& s = std::get<ring_stack>(stack);
      pushed.insert(pushed.begin(), {cpu.get(reg::ss), esp});
      esp = s.esp;
      new_ss = s.ss;
    }
    // Every push is checked, in the processor's order, before any is
    // written: a page fault on the way leaves memory as it was, with CR2 at
    // the first byte of the push that meets it.
    for (uint32_t at = esp - width; at != esp - width * static_cast<uint32_t>(pushed.size() + 1); at -= width)
      for (uint32_t a = at; a != at + width; ++a) {
        if (memory.physical_of(a, true)) continue;
        std::optional<uint32_t> code = inner && inner->push_page_fault ? inner->push_page_fault(a, new_cpl == 3) : std::nullopt;
        if (!code) throw memory_error("the exception frame would lie at " + hex(a) + ", where no memory is");
        cpu.set(reg::cr2, a);
        return {exceptions::event{exceptions::vec_page_fault, exceptions::event_source::exception, *code}, {}};
      }
    for (uint32_t value : pushed) {
      esp -= width;
      for (uint32_t k = 0; k < width; ++k) // little-endian: the low bytes for a 16-bit gate
        memory.write8_for_processor(esp + k, static_cast<uint8_t>(value >> (8 * k)));
    }
    d.frame_esp = esp;
    d.frame.assign(pushed.rbegin(), pushed.rend());
    if (width == 2)
      for (auto& w : d.frame) w &= 0xFFFF;

    eflags &= ~(EFLAGS_TF | EFLAGS_NT | EFLAGS_RF | EFLAGS_VM);
    if (interrupt_gate(g.type)) eflags &= ~EFLAGS_IF;
    d.handler = width == 2 ? (g.offset & 0xFFFF) : g.offset;
    d.handler_cs = static_cast<uint16_t>((g.selector & 0xFFFC) | new_cpl);
    cpu.set(reg::eflags, eflags);
    if (new_ss) {
      inner->enter(d.handler_cs, *new_ss, esp);
      d.stack_switched = true;
    } else {
      cpu.set(reg::esp, esp);
      if (cpu.get(reg::cs) != d.handler_cs) cpu.set(reg::cs, d.handler_cs);
    }
    cpu.set(reg::eip, d.handler);
    return {};
  };

  // A fault raised on the way, combined with the event being delivered by
  // the double-fault rule: true to go on delivering `current`.
  auto raise_on_the_way = [&](const exceptions::event& fault, int round) {
    on_the_way = true;
    // A software or external interrupt counts as benign for the rule.
    const auto first = d.route.source == exceptions::event_source::exception ? exceptions::classify(d.route.vector)
                                                                              : exceptions::exception_class::benign;
    auto rule = exceptions::combine(first, exceptions::classify(fault.vector));
    if (rule == exceptions::combination::serial && round + 1 < max_rounds) {
      current = fault;
      return true;
    }
    // deliver() names each event it starts from: the double fault's name comes with it.
    history += " -> " + exceptions::event_name(fault.vector);
    if (rule == exceptions::combination::double_fault && round + 1 < max_rounds) {
      current = exceptions::event{exceptions::vec_double_fault, exceptions::event_source::exception, 0};
      return true;
    }
    d.route.what = exceptions::outcome::kind::triple_fault;
    d.route.history = history + " -> triple fault";
    return false;
  };

  for (int round = 0;; ++round) {
    d.route = exceptions::deliver(idt, current, cpl, &gdt);
    history += (history.empty() ? "" : " -> ") + d.route.history;
    d.route.history = history;
    if (d.route.what == exceptions::outcome::kind::triple_fault) return d;
    if (d.route.history.find(" -> ") != std::string::npos) on_the_way = true;
    if (d.route.target.type == TASK_GATE) {
      d.task_gate = true;
      if (!inner || !inner->switch_task) return d;
      const uint32_t saved_eip = !on_the_way && e.software ? e.next : fault_eip;
      task_switch_result t = inner->switch_task(d.route.target.selector, saved_eip, d.route.error_code);
      if (!t.not_modelled.empty()) {
        d.not_modelled = t.not_modelled;
        return d;
      }
      if (t.fault) {
        if (t.in_new_task) {
          cpl = t.cs & 3;
          fault_eip = t.eip;
        }
        if (raise_on_the_way(*t.fault, round)) continue;
        return d;
      }
      d.task_switched = true;
      d.handler = t.eip;
      d.handler_cs = t.cs;
      d.frame_esp = t.esp;
      if (d.route.error_code) d.frame = {*d.route.error_code};
      return d;
    }
    attempt a = push_frame(d.route);
    if (!a.not_modelled.empty()) d.not_modelled = a.not_modelled;
    if (!a.fault || !raise_on_the_way(*a.fault, round)) return d;
  }
}

} // namespace tovrask
