// The machine in host mode: the loader's hand-over, delivery through the kernel's IDT, the port bus, the screen.
#include <algorithm>
#include <cstring>

#include "core/hex.h"
#include "host/host_layout.h"
#include "host/host_space.h"
#include "host/idt_delivery.h"
#include "run/machine.h"
#include "screen/text_screen.h"

namespace tovrask {

void machine::host_setup() {
  check_multiboot_header(image_.image);
  if (!engine_->used) add_host_banks(memory_, config_.memory);
  user_ = std::make_unique<user_view>(memory_);
  // A loader puts segments in RAM only: VGA memory and ROM are the PC's.
  for (auto& g : image_.image.segments()) {
    uint64_t end = uint64_t(g.address) + g.mem_size;
    bool low = end <= host_layout::low_ram_end, extended = g.address >= host_layout::extended_base && end <= config_.memory;
    if (g.mem_size && !low && !extended)
      throw image_error("segment " + hex(g.address) + "-" + hex(end) + " lies outside RAM ([0, 0xa0000) and [0x100000, " +
                        hex(config_.memory) + "))");
  }
  image_.image.load_into(memory_);
  blank_text_screen(memory_);
  // The loader knows the image from its program headers: from the first
  // loaded byte to the end of the last segment's zero fill.
  uint32_t start = 0xFFFFFFFF, end = 0;
  for (auto& g : image_.image.segments()) {
    start = std::min(start, g.address);
    end = std::max(end, g.address + g.mem_size);
  }
  loader_data_ = multiboot::build(config_.loader, start, end);
  write_loader_data(memory_, loader_data_, config_.memory);
  write_loader_code(memory_, image_.image.entry());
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
  raised_event e = classify_engine_event(vector, eip, memory_);
  deliver_host_event(e);
  if (!e.software) {
    // Only a stopped engine can be told that the exception is over.
    exception_ = vector;
    cpu_.request_stop();
  }
}

bool machine::host_invalid_instruction() {
  uint32_t eip = cpu_.read(reg::eip);
  counting_->left_at(eip);
  deliver_host_event(raised_event{exceptions::vec_invalid_opcode, false, eip, eip, std::nullopt});
  // The engine returns after this hook; the segment goes on at the handler.
  return resume_ = !pending_;
}

void machine::deliver_host_event(const raised_event& e) {
  table_register idtr = cpu_.idtr(), gdtr = cpu_.gdtr();
  event_eip_ = e.instruction;
  try {
    host_delivery d = tovrask::deliver_in_host(*this, memory_, idtr.base, idtr.limit, gdtr.base, gdtr.limit, e);
    bool triple = d.route.what == exceptions::outcome::kind::triple_fault;
    record(idt_event{e.vector, e.software, d.route.history, triple ? std::nullopt : std::optional<uint32_t>(d.route.vector), d.handler,
                     d.frame_esp, d.frame});
    if (triple)
      end(stop{stop_reason::triple_fault, 0, {}, "triple fault (" + d.route.history + "): the processor shuts down", {}, e.vector, {}});
    else if (d.task_gate)
      end(stop{stop_reason::guest_exception, 0, {}, "a task gate for vector " + std::to_string(d.route.vector) +
               ": task switches are not modelled", {}, e.vector, {}});
  } catch (const memory_error& x) {
    end(stop{stop_reason::unmapped_access, 0, {}, std::string("delivering vector ") + std::to_string(e.vector) + ": " + x.what(), {}, e.vector, {}});
  }
  event_eip_.reset();
}

// rep movsb and rep movsd in steps of up to a MiB. The engine gives every
// store its slow path (about 250 ns each), which made fatal_paint's 3976
// bytes most of a host run. Taken only where the result is the processor's
// for certain: the instruction still at the site, DF clear, a count, both
// ranges in memory and apart; otherwise the engine runs it. The
// destination's translated code, if any, is dropped, as a store by the CPU
// would. A longer copy leaves the rest in ECX with EIP at the instruction,
// as an interrupted one does, so that the limits are checked between steps.
void machine::host_string_copy(uint32_t site) {
  constexpr uint32_t EFLAGS_DF = 1u << 10;
  constexpr uint64_t step = 1u << 20;
  auto op = memory_.bytes(site, 2);
  if (op[0] != 0xF3 || (op[1] != 0xA4 && op[1] != 0xA5)) return;
  uint32_t count = cpu_.read(reg::ecx);
  if (count == 0 || (cpu_.read(reg::eflags) & EFLAGS_DF)) return;
  uint32_t width = op[1] == 0xA5 ? 4 : 1;
  uint64_t n = uint64_t(count) * width;
  uint32_t from = cpu_.read(reg::esi), to = cpu_.read(reg::edi);
  if (n > 0xFFFFFFFFu || !memory_.contains(from, n) || !memory_.contains(to, n)) return;
  if (from < to + n && to < from + n) return;
  // The engine's own device memory (ROM) is left to the engine.
  for (auto& b : memory_.banks())
    if (b.read_only && to < uint64_t(b.base) + b.size && b.base < to + n) return;
  auto bytes = static_cast<uint32_t>(std::min(n, step));
  if (writes_) writes_->written(to, bytes, site);
  std::memcpy(memory_.bytes(to, bytes).data(), memory_.bytes(from, bytes).data(), bytes);
  if (engine_->holds_code(to, to + bytes - 1)) cpu_.forget_code(to, to + bytes - 1);
  cpu_.write(reg::esi, from + bytes);
  cpu_.write(reg::edi, to + bytes);
  cpu_.write(reg::ecx, count - bytes / width);
  counting_->left_at(site);
  if (bytes < n) {
    // The engine carries out one more element itself and comes back here.
    return;
  }
  counting_->emulated(); // one instruction, as the processor counts it
  cpu_.write(reg::eip, site + 2);
}

// The engine returns by itself after hlt, with EIP past it. This PC has no
// interrupt source (no timer, no NMI), so a halted processor never runs
// again, whatever IF says.
void machine::host_halted() {
  constexpr uint32_t EFLAGS_IF = 1u << 9;
  uint32_t eip = cpu_.read(reg::eip);
  if (!memory_.contains(eip - 1, 1) || memory_.bytes(eip - 1, 1)[0] != 0xF4) return;
  bool interrupts = cpu_.read(reg::eflags) & EFLAGS_IF;
  event_eip_ = eip - 1;
  end(stop{stop_reason::halted, 0, {},
           std::string("the processor halted with interrupts ") +
               (interrupts ? "on, and this PC has no interrupt source" : "off") + ": it never runs again",
           {}, {}, {}});
  event_eip_.reset();
}

// The engine carries out IN and OUT at any privilege; the processor, at
// CPL 3 with IOPL 0 and no I/O bitmap, raises #GP instead (Intel SDM vol. 1,
// 19.5.1), which the hypervisor takes as the privileged instruction it is.
void machine::port_at_cpl3() {
  counting_->left_at(cpu_.read(reg::eip));
  hv_.exception(exceptions::vec_general_protection, *this);
  cpu_.request_stop();
}

uint32_t machine::port_in(uint16_t port, unsigned size) {
  if (config_.mode == boot_mode::guest) {
    port_at_cpl3();
    return 0;
  }
  const auto* c = port_bus_.find(port);
  uint32_t value = c ? c->device->in(port, size) : floating_bus(size);
  record(port_event{port, size, false, value, c ? c->name : ""});
  return value;
}

void machine::port_out(uint16_t port, unsigned size, uint32_t value) {
  if (config_.mode == boot_mode::guest) return port_at_cpl3();
  const auto* c = port_bus_.find(port);
  if (c) c->device->out(port, size, value);
  record(port_event{port, size, true, value, c ? c->name : ""});
}

std::vector<uint8_t> machine::screen() const {
  auto b = memory_.bytes(screen::text_buffer_address, screen::text_buffer_bytes);
  return {b.begin(), b.end()};
}

void machine::collect_host_state() {
  outcome_.mode = boot_mode::host;
  outcome_.screen = screen();
  outcome_.devices = pc_devices{pic_.writes(), pic_.master().now(), pic_.slave().now(), pic_.cascaded(), post_code_.codes()};
}

} // namespace tovrask
