// The machine in host mode: the loader's hand-over, delivery through the kernel's IDT, interrupts and hlt, the screen.

#include <algorithm>

#include "core/hex.h"
#include "host/bios_data.h"
#include "host/host_layout.h"
#include "host/host_space.h"
#include "host/idt_delivery.h"
#include "run/machine.h"
#include "screen/text_screen.h"

namespace tovrask {

void machine::host_setup() {
  if (check_multiboot_header(image_.image).flags & multiboot::header_video_mode)
    record(image_.image.physical_entry(), loader_event{"the header asks for a video mode: the kernel starts in the text mode, "
                                                       "with no video information in the record, as under QEMU's loader"});
  if (!engine_->used) add_host_banks(memory_, config_.memory);
  user_ = std::make_unique<user_view>(memory_, cpu_);
  check_segments_in_ram(image_.image, config_.memory);
  // The firmware has filled its tables before the loader loads the image,
  // which may lie over them.
  write_bios_data(memory_);
  image_.image.load_into(memory_, elf_image::placement::physical_address);
  blank_text_screen(memory_);
  // The loader knows the image from its program headers: each segment up
  // to the end of its zero fill; the gaps between them are free memory.
  loader_data_ = multiboot::build(config_.loader, loaded_spans(image_.image), config_.memory);
  write_loader_data(memory_, loader_data_, config_.memory);
  write_loader_code(memory_, image_.image.physical_entry());
}

void machine::host_interrupted(uint32_t vector) {
  uint32_t eip = cpu_.read(reg::eip);
  counting_->left_at(eip);
  cpu_.exception_raised(vector);
  if (vector == exceptions::vec_double_fault && exception_) {
    // The engine promotes a fault that follows one delivered here before it
    // could be told: stop, clear, and run the instruction again.
    cpu_.request_stop();
    return;
  }
  if (port_fault_at_) {
    // An instruction after a faulting IN or OUT raised this: it never ran.
    deliver_port_fault();
    if (!classify_engine_event(vector, eip, *user_).software) exception_ = vector;
    cpu_.request_stop();
    return;
  }
  raised_event e = classify_engine_event(vector, eip, *user_);
  if (vector == exceptions::vec_page_fault && !e.software) {
    e.error_code = page_fault_error_code(eip);
    // The processor's own fault, before the hypervisor has a say.
    if (acts_ && guest_running())
      acts_->store_faulted({cpu_.read(reg::cr2), *e.error_code, e.instruction, cpu_.read(reg::eflags), cpu_.read(reg::eax), cpu_.read(reg::cs)});
  }
  deliver_host_event(e);
  if (!e.software) {
    // Only a stopped engine can be told that the exception is over.
    exception_ = vector;
    cpu_.request_stop();
  }
}

// The engine raises #PF without its error code, which is made again from
// the tables and the instruction (Intel SDM vol. 3, 4.7) by the walk the
// processor made: a fetch where the instruction itself cannot be fetched,
// else a store where the instruction writes memory or the page may be read.
// A walk that finds the access allowed (a fault the tables no longer show)
// keeps P, W/R and U/S as the access had them.
uint32_t machine::page_fault_error_code(uint32_t eip) const {
  constexpr uint32_t longest_instruction = 15;
  const uint32_t linear = cpu_.read(reg::cr2);
  const bool user = (cpu_.read(reg::cs) & 3) == 3;
  const privilege who = user ? privilege::user : privilege::supervisor;
  const paging_mode mode = paging_of(cpu_);
  const physical_memory& memory = memory_;
  if (linear - eip < longest_instruction) {
    page_walk f = walk_pages(memory, mode, linear, page_access::fetch, who);
    if (!f.physical) return f.error_code;
  }
  bool store = false;
  if (auto i = instruction_at(eip)) store = i->writes_memory;
  if (walk_pages(memory, mode, linear, page_access::read, who).physical) store = true;
  page_walk w = walk_pages(memory, mode, linear, store ? page_access::write : page_access::read, who);
  if (!w.physical) return w.error_code;
  return 1u | (store ? 2u : 0u) | (user ? 4u : 0u);
}

void machine::deliver_host_event(const raised_event& e) {
  table_register idtr = cpu_.idtr(), gdtr = cpu_.gdtr();
  event_eip_ = e.instruction;
  event_in_guest_ = guest_running();
  if (*event_in_guest_ && !e.software && e.vector == exceptions::vec_general_protection) guest_privileged(e.instruction);
  try {
    table_register tr = cpu_.task_register();
    inner_ring inner{tr.base, tr.limit, [this](uint16_t cs, uint16_t ss, uint32_t esp) { cpu_.enter_ring0(cs, ss, esp); }};
    host_delivery d = tovrask::deliver_in_host(*this, *user_, idtr.base, idtr.limit, gdtr.base, gdtr.limit, e, &inner);
    bool triple = d.route.what == exceptions::outcome::kind::triple_fault;
    record(idt_event{e.vector, e.software, d.route.history, triple ? std::nullopt : std::optional<uint32_t>(d.route.vector), d.handler,
                     d.frame_esp, d.frame});
    if (triple)
      end(stop{stop_reason::triple_fault, 0, {}, "triple fault (" + d.route.history + "): the processor shuts down", {}, e.vector, {}});
    else if (!d.not_modelled.empty())
      end(stop{stop_reason::guest_exception, 0, {}, "vector " + std::to_string(d.route.vector) + " through " + d.not_modelled +
               ", which this machine does not model", {}, e.vector, {}});
    else if (d.task_gate)
      end(stop{stop_reason::guest_exception, 0, {}, "a task gate for vector " + std::to_string(d.route.vector) +
               ": task switches are not modelled", {}, e.vector, {}});
  } catch (const memory_error& x) {
    end(stop{stop_reason::unmapped_access, 0, {}, std::string("delivering vector ") + std::to_string(e.vector) + ": " + x.what(), {}, e.vector, {}});
  }
  event_eip_.reset();
  event_in_guest_.reset();
}

// The engine returns by itself after hlt, with EIP past it. With IF set the
// processor waits for an interrupt: one already waiting, or the next edge
// of the 8254, the clock or the APIC timer that could reach it, with the
// clocks in between skipped (again, a bounded number of times, while an
// edge arrives that priorities hold back). Nothing else can wake it (no
// NMI), so without any it never runs again. True when it was woken.
bool machine::host_halted() {
  constexpr uint32_t EFLAGS_IF = 1u << 9;
  constexpr int max_wakes = 64;
  uint32_t eip = cpu_.read(reg::eip);
  if (user_->read8(eip - 1) != 0xF4) return false;
  bool interrupts = cpu_.read(reg::eflags) & EFLAGS_IF;
  for (int i = 0; interrupts && !interrupt_vector() && i < max_wakes; ++i) {
    uint64_t now = clock_now();
    auto wake = next_wake(now);
    if (!wake) break;
    idle_clocks_ += *wake - now;
    plan_interrupt_check();
  }
  if (interrupts && interrupt_vector()) return deliver_interrupt();
  const uint64_t now = clock_now();
  std::string why = !interrupts ? "off"
                    : !pit_.programmed() && !rtc_.next_interrupt(now) && !apic_.next_interrupt(now)
                        ? "on, and this PC has no interrupt source"
                        : "on, and no interrupt can reach it (IRQ 0 and 8 masked, in service, or the 8259A not set up; "
                          "the APIC timer masked or held back by priority)";
  event_eip_ = eip - 1;
  end(stop{stop_reason::halted, 0, {}, "the processor halted with interrupts " + why + ": it never runs again", {}, {}, {}});
  event_eip_.reset();
  return false;
}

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
// sti with IF clear holds interrupts off until the instruction after it
// has run (Intel SDM vol. 2, STI), and the engine ends a block after it:
// `sti; hlt` must reach hlt, which the waiting interrupt then wakes, or
// the kernel would wait in hlt for an interrupt it has already taken.
// Other instructions in its shadow take the interrupt at the block's start
// as before, one instruction early.
bool machine::timer_check(uint32_t block, bool follows_last) {
  constexpr uint32_t EFLAGS_IF = 1u << 9;
  plan_interrupt_check();
  if (!interrupt_vector() || !(cpu_.read(reg::eflags) & EFLAGS_IF)) return false;
  if (follows_last && user_->read_bytes(block - 1, 2) == "\xFB\xF4") return false;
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
  std::span<const uint8_t> code(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  auto ports = decoder_.port_io_starts(code);
  known = ports.empty() ? 0 : 1;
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
  if (!pic_.pending_vector() || !(cpu_.read(reg::eflags) & EFLAGS_IF)) return;
  cpu_.write(reg::eip, at);
  deliver_interrupt();
}

bool machine::host_stopped() {
  if (port_fault_at_) {
    deliver_port_fault();
    return !pending_;
  }
  return host_halted();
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

std::vector<uint8_t> machine::screen() const {
  auto b = memory_.bytes(screen::text_buffer_address, screen::text_buffer_bytes);
  return {b.begin(), b.end()};
}

void machine::collect_host_state() {
  outcome_.mode = boot_mode::host;
  outcome_.screen = screen();
  outcome_.devices = pc_devices{pic_.writes(), pic_.master().now(), pic_.slave().now(), pic_.cascaded(), post_code_.codes(),
                                timer_interrupts_, idle_clocks_};
  outcome_.serial = uart_.sent();
  outcome_.serial_bytes_dropped = uart_.dropped();
}

} // namespace tovrask
