// The machine in host mode: when an interrupt falls due, to the instruction, and its delivery through the IDT.

#include <algorithm>

#include "host/idt_delivery.h"
#include "run/machine.h"

namespace tovrask {

// The first clock after `now` at which the 8254, the clock or the APIC
// timer raises an interrupt that could reach the processor: where a hlt
// wakes.
std::optional<uint64_t> machine::next_wake(uint64_t now) {
  std::optional<uint64_t> wake;
  auto earliest = [&](std::optional<uint64_t> at) {
    if (at && (!wake || *at < *wake)) wake = at;
  };
  const bool pic = apic_.passes_pic(), apic = apic_.enabled() && apic_.software_enabled();
  auto reaches = [&](unsigned irq) { return (pic && pic_.would_take(irq)) || (apic && ioapic_.would_deliver_isa(irq)); };
  if (reaches(0)) earliest(pit_.next_edge(now));
  if (reaches(cmos_rtc::irq)) earliest(rtc_.next_interrupt(now));
  if (apic) earliest(apic_.next_interrupt(now));
  return wake;
}

// The timer's, the clock's and the APIC timer's edges since the last look
// go to the interrupt controllers, and the next look is planned: at once
// while a request waits (IF may be set any time), at the next edge of any,
// or never.
void machine::plan_interrupt_check() {
  uint64_t now = clock_now();
  if (pit_.edge_until(now)) isa_irq(0);
  if (rtc_.interrupt_until(now)) isa_irq(cmos_rtc::irq);
  apic_.interrupt_until(now);
  std::optional<uint64_t> edge = pit_.next_edge(now);
  for (auto at : {rtc_.next_interrupt(now), apic_.next_interrupt(now)})
    if (at && (!edge || *at < *edge)) edge = at;
  interrupt_check_at_ = interrupt_vector() ? now : edge.value_or(UINT64_MAX);
}

// At a block's start, before any of it runs: an interrupt to take is
// delivered there, the state exact; the engine goes on at the handler
// (its EIP written from a hook) and the block does not run. True then.
// The engine keeps EIP only at memory accesses: between chained blocks it
// may still name the last access, so the block's own address is the one
// the interrupt returns to.
//
// sti with IF clear, mov ss and pop ss hold interrupts off until the
// instruction after them has run (Intel SDM vol. 3, 6.8.3), and the engine
// ends a block after each, with the one instruction in their shadow a
// block of its own: the interrupt waits for the block after it. `sti; hlt`
// must reach hlt, which the waiting interrupt then wakes, or the kernel
// would wait in hlt for an interrupt it has already taken.
bool machine::timer_check(uint32_t block, bool follows_last) {
  constexpr uint32_t EFLAGS_IF = 1u << 9;
  plan_interrupt_check();
  if (!interrupt_vector() || !(cpu_.read(reg::eflags) & EFLAGS_IF)) return false;
  if (follows_last && user_->read_bytes(block - 1, 2) == "\xFB\xF4") return false;
  if (cpu_.interrupts_held()) return false;
  cpu_.write(reg::eip, block);
  deliver_interrupt();
  return true;
}

// The next interrupt falls due before an instruction inside the block about
// to run: the block is left before it runs, its translation dropped, and it
// runs again with a hook at that instruction, where the interrupt is taken
// as it would be between single steps. Not with IF clear: nothing in a
// block sets it but its last instruction (sti, popf and iret end blocks).
bool machine::interrupt_inside(uint32_t block) {
  constexpr uint32_t EFLAGS_IF = 1u << 9;
  if (counting_ != &main_counter_ || interrupt_check_at_ < idle_clocks_ || !(cpu_.read(reg::eflags) & EFLAGS_IF)) return false;
  // Only an edge the 8259A would take: a masked timer's edges cost nothing.
  exact_clock_ = main_counter_.count_before(block);
  auto wake = pic_.pending_vector() ? std::nullopt : next_wake(clock_now());
  exact_clock_.reset();
  if (!wake || *wake < idle_clocks_) return false;
  auto at = main_counter_.instruction_at_count(*wake - idle_clocks_);
  if (!at) return false;
  if (interrupt_due_at_ != at) {
    interrupt_due_at_ = *at;
    interrupt_hook_ = cpu_.on_code(*at, *at, [this](uint32_t a) { interrupt_due(a, false); });
  }
  forget_code(*at, *at);
  counting_->left_at(block);
  block_again_ = block;
  cpu_.write(reg::eip, block);
  return true;
}

// An IN or OUT may let an interrupt through (an unmasked line, an EOI,
// COM1's transmitter enabled) while the engine runs on to the block's end:
// a hook on the instruction after each one inside a block takes it there.
// Looked for once per block; a block given new hooks is left before it runs
// and runs again with them. True then.
bool machine::hook_after_ports(uint32_t block, uint32_t size) {
  int8_t& known = counting_->port_io();
  if (known >= 0) return false; // looked at: none, or hooked
  if (counting_ != &main_counter_) return false;
  auto bytes = user_->read_bytes(block, size);
  auto& looked_at = engine_->port_blocks;
  const uint64_t key = uint64_t(block) << 32 | size;
  if (auto it = looked_at.find(key); it != looked_at.end() && it->second.first == bytes) {
    known = it->second.second;
    return false;
  }
  std::span<const uint8_t> code(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  auto ports = decoder_.port_io_starts(code);
  known = ports.empty() ? 0 : 1;
  if (looked_at.size() >= engine::max_port_blocks) looked_at.clear();
  looked_at.insert_or_assign(key, std::pair{bytes, known});
  if (ports.empty()) return false;
  auto starts = decoder_.starts(code);
  bool added = false;
  for (uint16_t p : ports) {
    auto next = std::upper_bound(starts.begin(), starts.end(), p);
    if (next == starts.end()) continue;
    uint32_t at = block + *next;
    if (engine_->after_port.count(at)) continue;
    engine* e = engine_.get();
    engine_->after_port[at] = cpu_.on_code(at, at, [e](uint32_t a) { e->owner->interrupt_due(a, true); });
    forget_code(at, at);
    added = true;
  }
  if (!added) return false;
  counting_->left_at(block);
  block_again_ = block;
  cpu_.write(reg::eip, block);
  return true;
}

void machine::interrupt_due(uint32_t at, bool after_port) {
  constexpr uint32_t EFLAGS_IF = 1u << 9;
  if (counting_ != &main_counter_) return;
  if (!after_port) {
    if (interrupt_due_at_ != at) return;
    interrupt_due_at_.reset();
  } else if (interrupt_check_at_ > main_counter_.count_before(at) + idle_clocks_) {
    return;
  }
  exact_clock_ = main_counter_.count_before(at);
  plan_interrupt_check();
  exact_clock_.reset();
  if (!pic_.pending_vector() || !(cpu_.read(reg::eflags) & EFLAGS_IF) || cpu_.interrupts_held()) return;
  cpu_.write(reg::eip, at);
  deliver_interrupt();
}

// INTR while the engine stands between instructions: acknowledged, and
// delivered through the IDT as an external interrupt, returning to EIP.
bool machine::deliver_interrupt() {
  constexpr uint32_t EFLAGS_IF = 1u << 9;
  uint32_t eip = cpu_.read(reg::eip);
  counting_->left_at(eip);
  if (cpu_.read(reg::eflags) & EFLAGS_IF) {
    const bool from_pic = apic_.passes_pic() && pic_.pending_vector();
    if (auto vector = acknowledge_interrupt()) {
      if (from_pic && *vector == pic_.master().vector_of(0)) ++timer_interrupts_;
      deliver_host_event(raised_event{*vector, false, eip, eip, std::nullopt, true});
    }
  }
  plan_interrupt_check();
  return !pending_;
}

} // namespace tovrask
