// The machine's port bus as the engine reaches it: IN and OUT, their permission and faults, and the ports that end a run.
#include <utility>

#include "core/hex.h"
#include "host/idt_delivery.h"
#include "run/machine.h"

namespace tovrask {

void machine::debug_exited(uint32_t value) {
  end(stop{stop_reason::debug_exit, 0, {},
           "the kernel wrote " + hex(value) + " to the debug-exit port (QEMU exits with status " +
               std::to_string(debug_exit_port::qemu_status(value)) + ")",
           value, {}, {}});
}

// A reset starts the PC again from its firmware, which this machine does
// not have: the run ends at the write, as QEMU's does under -no-reboot,
// and is taken as QEMU's reset is (a triple fault).
void machine::reset_requested(const std::string& how) {
  end(stop{stop_reason::triple_fault, 0, {}, "the kernel reset the processor: " + how, {}, {}, {}});
}

// A part of the PC a kernel reached that this machine does not have: the
// run ends there, naming it, rather than going on as if it were there.
void machine::not_modelled(const std::string& what) { end(stop{stop_reason::guest_exception, 0, {}, what, {}, {}, {}}); }

// The engine went on past the IN or OUT (its result the register as it
// was), maybe into the next instruction's fault: the processor faults
// before it, at it.
void machine::deliver_port_fault() {
  uint32_t at = *std::exchange(port_fault_at_, std::nullopt);
  cpu_.write(reg::eip, at);
  counting_->left_at(at);
  deliver_host_event(raised_event{exceptions::vec_general_protection, false, at, at, 0u});
}

// Above IOPL a port is the program's only where the TSS's I/O bitmap
// clears its bits (Intel SDM vol. 1, 19.5.2); else IN and OUT raise #GP(0).
// The processor reads the two bytes of the map from the first port's on,
// both within the TSS's limit, so a map's last byte must have one more
// after it: a port whose bit lies exactly at the limit faults.
bool machine::port_allowed(uint16_t port, unsigned size) const {
  constexpr uint32_t EFLAGS_IOPL = 3u << 12;
  const uint32_t cpl = cpu_.read(reg::cs) & 3, iopl = (cpu_.read(reg::eflags) & EFLAGS_IOPL) >> 12;
  if (cpl <= iopl) return true;
  task_register_state tr = cpu_.task_register();
  if (tr.limit < 0x67) return false;
  auto base = user_->read32(tr.base + 0x64);
  if (!base) return false;
  const uint32_t offset = (*base >> 16) + port / 8u;
  if (offset + 1 > tr.limit) return false;
  auto low = user_->read8(tr.base + offset), high = user_->read8(tr.base + offset + 1);
  if (!low || !high) return false;
  const uint32_t bits = (*low | uint32_t(*high) << 8) >> (port % 8u), ports = (1u << size) - 1;
  return (bits & ports) == 0;
}

// The engine carries out IN and OUT at any privilege: where the processor
// would fault, the access goes nowhere and the #GP is delivered once the
// engine stands between instructions.
bool machine::port_faults(uint16_t port, unsigned size) {
  if (port_fault_at_) return true; // the instruction's other accesses go nowhere too
  if (port_allowed(port, size)) return false;
  port_fault_at_ = event_eip_.value_or(cpu_.read(reg::eip));
  cpu_.request_stop();
  return true;
}

// The engine carries out IN and OUT at any privilege; the processor, at
// CPL 3 with IOPL 0 and no I/O bitmap, raises #GP instead (Intel SDM vol. 1,
// 19.5.1), which the hypervisor takes as the privileged instruction it is.
void machine::port_at_cpl3() {
  const uint32_t at = port_instruction();
  cpu_.write(reg::eip, at);
  counting_->left_at(at);
  hv_.exception(exceptions::vec_general_protection, *this);
  cpu_.request_stop();
}

uint32_t machine::port_instruction() {
  return ports_.next(user_->read_bytes(ports_.block(), ports_.block_size())).value_or(cpu_.read(reg::eip));
}

// The access's events and any stop it causes are the instruction's.
uint32_t machine::port_in(uint16_t port, unsigned size) {
  if (config_.mode == boot_mode::guest) {
    port_at_cpl3();
    return 0;
  }
  event_eip_ = port_instruction();
  if (counting_ == &main_counter_) exact_clock_ = main_counter_.count_before(*event_eip_);
  uint32_t value = cpu_.read(reg::eax) & (size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1);
  if (!port_faults(port, size)) {
    const auto* c = port_bus_.find(port);
    value = c ? c->device->in(port, size) : floating_bus(size);
    record(port_event{port, size, false, value, c ? c->name : ""});
  }
  event_eip_.reset();
  exact_clock_.reset();
  return value;
}

void machine::port_out(uint16_t port, unsigned size, uint32_t value) {
  if (config_.mode == boot_mode::guest) return port_at_cpl3();
  event_eip_ = port_instruction();
  if (counting_ == &main_counter_) exact_clock_ = main_counter_.count_before(*event_eip_);
  if (!port_faults(port, size)) {
    const auto* c = port_bus_.find(port);
    if (c) c->device->out(port, size, value);
    record(port_event{port, size, true, value, c ? c->name : ""});
    // A timer, a controller or COM1 written anew may interrupt sooner, or later.
    if (c && (c->device == &pit_ || c->device == &pic_ || c->device == &uart_ || c->device == &rtc_ ||
              c->device == &kbc_)) plan_interrupt_check();
  }
  event_eip_.reset();
  exact_clock_.reset();
}

} // namespace tovrask
