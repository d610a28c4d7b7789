// The machine in host mode: the loader's hand-over, delivery through the kernel's IDT, hlt, the screen.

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
  const bool page_fault = vector == exceptions::vec_page_fault && !e.software;
  if (page_fault) e.error_code = page_fault_error_code(eip);
  cpu_.learn_exception(e.software, e.software ? e.next : e.instruction, e.error_code);
  if (!e.software && !page_fault && exceptions::pushes_error_code(e.vector)) e.error_code = cpu_.exception_error_code();
  if (page_fault) {
    // The processor's own fault, before the hypervisor has a say.
    if (acts_ && guest_running())
      acts_->store_faulted({cpu_.read(reg::cr2), *e.error_code, e.instruction, cpu_.read(reg::eflags), cpu_.read(reg::eax), cpu_.read(reg::cs),
                           general_registers_now()});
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
    task_register_state tr = cpu_.task_register();
    inner_ring inner{tr.base, tr.limit, [this](uint16_t cs, uint16_t ss, uint32_t esp) { cpu_.enter_ring(cs, ss, esp); },
                     tr.selector, tr.is_16bit(), {}, {}};
    inner.push_page_fault = [this](uint32_t linear, bool user) -> std::optional<uint32_t> {
      page_walk w = walk_pages(memory_, paging_of(cpu_), linear, page_access::write, user ? privilege::user : privilege::supervisor);
      if (w.physical) return std::nullopt;
      return w.error_code;
    };
    inner.switch_task = [&](uint16_t target, uint32_t return_eip, std::optional<uint32_t> error_code) {
      task_processor p{tr, [this](uint16_t selector, uint32_t base, uint32_t limit, uint32_t flags) {
                         cpu_.load_task_register(selector, base, limit, flags);
                       },
                       inner.enter};
      return switch_task(*this, *user_, gdtr.base, gdtr.limit, target, return_eip, error_code, p);
    };
    host_delivery d = tovrask::deliver_in_host(*this, *user_, idtr.base, idtr.limit, gdtr.base, gdtr.limit, e, &inner);
    bool triple = d.route.what == exceptions::outcome::kind::triple_fault;
    record(idt_event{e.vector, e.software, d.route.history, triple ? std::nullopt : std::optional<uint32_t>(d.route.vector), d.handler,
                     d.frame_esp, d.frame});
    if (triple)
      end(stop{stop_reason::triple_fault, 0, {}, "triple fault (" + d.route.history + "): the processor shuts down", {}, e.vector, {}});
    else if (!d.not_modelled.empty())
      end(stop{stop_reason::guest_exception, 0, {}, "vector " + std::to_string(d.route.vector) + " through " + (d.task_gate ? "a task gate: " : "") + d.not_modelled +
               ", which this machine does not model", {}, e.vector, {}});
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

bool machine::host_stopped() {
  if (port_fault_at_) {
    deliver_port_fault();
    return !pending_;
  }
  return host_halted();
}

std::vector<uint8_t> machine::screen() const {
  auto b = memory_.bytes(screen::text_buffer_address, screen::text_buffer_bytes);
  return {b.begin(), b.end()};
}

void machine::collect_host_state() {
  outcome_.mode = boot_mode::host;
  outcome_.screen = screen();
  outcome_.devices = pc_devices{pic_.writes(), pic_.master().now(), pic_.slave().now(), pic_.cascaded(), post_code_.codes(),
                                timer_interrupts_, idle_clocks_, crtc_.cursor()};
  outcome_.serial = uart_.sent();
  outcome_.serial_bytes_dropped = uart_.dropped();
}

} // namespace tovrask
