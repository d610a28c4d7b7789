// The APICs on the machine: their pages mapped, IA32_APIC_BASE, and the 8259As, the I/O APIC and the local APIC joined as on QEMU's PC.
#include "core/hex.h"
#include "run/machine.h"

namespace tovrask {

// Both pages exist from the start, as on QEMU's PC; a kernel that never
// touches them pays nothing, since only accesses there reach the devices.
// A kept engine's APIC may have been moved by the last run.
void machine::map_apics() {
  engine* e = engine_.get();
  if (!e->io_apic_mapped) {
    e->io_apic_mapped = true;
    cpu_.map_device(io_apic::default_base, io_apic::page_bytes,
                    [e](uint32_t offset, unsigned size) { return e->owner->ioapic_.read(offset, size); },
                    [e](uint32_t offset, unsigned size, uint32_t value) {
                      e->owner->ioapic_.write(offset, size, value);
                      e->owner->plan_interrupt_check();
                    });
  }
  if (apic_.enabled() && e->apic_page != local_apic::default_base) move_apic(local_apic::default_base);
}

void machine::move_apic(uint32_t base) {
  engine* e = engine_.get();
  if (e->apic_page) cpu_.unmap(e->apic_page, local_apic::page_bytes);
  cpu_.map_device(base, local_apic::page_bytes, [e](uint32_t offset, unsigned size) { return e->owner->apic_read(offset, size); },
                  [e](uint32_t offset, unsigned size, uint32_t value) { e->owner->apic_write(offset, size, value); });
  e->apic_page = base;
}

void machine::apic_unmodelled(std::string line) { end(stop{stop_reason::unmapped_access, 0, {}, std::move(line), {}, {}, {}}); }

// QEMU's APIC answers only whole dwords: a narrower read gives 0.
uint32_t machine::apic_read(uint32_t offset, unsigned size) { return size == 4 && !(offset & 3) ? apic_.read(offset) : 0; }

void machine::apic_write(uint32_t offset, unsigned size, uint32_t value) {
  if (size != 4 || (offset & 3))
    return apic_unmodelled("the kernel wrote " + std::to_string(size) + " bytes to the local APIC at offset " + hex(offset) +
                           ", which this PC does not model (its registers are written as whole dwords)");
  apic_.write(offset, value);
  if (auto v = apic_.take_level_eoi()) ioapic_.end_of_interrupt(*v);
  plan_interrupt_check();
}

// RDMSR and WRMSR of IA32_APIC_BASE at CPL 0, which the engine has no APIC
// for, are carried out here and stepped over; every other MSR, and any at
// CPL 3 (#GP), is the engine's.
void machine::msr_site(uint32_t address) {
  if (cpu_.read(reg::ecx) != local_apic::msr_base || (cpu_.read(reg::cs) & 3) != 0) return;
  const std::string bytes = user_->read_bytes(address, 2);
  if (bytes.size() != 2) return;
  if (bytes[1] == '\x32') {
    cpu_.write(reg::eax, static_cast<uint32_t>(apic_.base_msr()));
    cpu_.write(reg::edx, static_cast<uint32_t>(apic_.base_msr() >> 32));
  } else {
    const uint32_t before = apic_.base();
    apic_.write_base_msr(uint64_t(cpu_.read(reg::edx)) << 32 | cpu_.read(reg::eax));
    const uint32_t after = apic_.base();
    if (after != before) {
      event_eip_ = address;
      bool clash = after == io_apic::default_base;
      for (auto& b : memory_.banks()) clash = clash || (after >= b.base && after - b.base < b.size);
      if (clash) {
        end(stop{stop_reason::unmapped_access, 0, {}, "the kernel moved the local APIC to " + hex(after) +
                 ", over memory or the I/O APIC, which this PC does not model", {}, {}, {}});
        event_eip_.reset();
        return;
      }
      event_eip_.reset();
      move_apic(after);
    }
  }
  cpu_.write(reg::eip, address + 2);
  plan_interrupt_check();
}

// An ISA interrupt reaches both the 8259As and the I/O APIC, as QEMU's
// PC wires them.
void machine::isa_irq(unsigned irq) {
  pic_.raise(irq);
  ioapic_.raise_isa(irq);
}

// What the processor's INTR cycle takes now (QEMU's cpu_get_pic_interrupt):
// the 8259A's request first where LINT0 passes it, since ExtINT ignores
// priorities; else the APIC's by priority.
std::optional<uint8_t> machine::interrupt_vector() const {
  const bool pic = apic_.passes_pic();
  if (pic)
    if (auto v = pic_.pending_vector()) return v;
  return apic_.pending();
}

std::optional<uint8_t> machine::acknowledge_interrupt() {
  if (apic_.passes_pic() && pic_.pending_vector()) return pic_.acknowledge();
  auto v = apic_.pending();
  if (v) apic_.acknowledge(*v);
  return v;
}

} // namespace tovrask
