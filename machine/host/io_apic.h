// The PC's I/O APIC at 0xFEC00000: its index and window registers, the redirection table, and ISA interrupts routed as on QEMU.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace tovrask {

class local_apic;

// An 82093AA as QEMU's PC has it: 24 pins, version 0x20 (with the EOI
// register at 0x40), ID, arbitration and 24 redirection entries behind
// IOREGSEL (0x00) and IOWIN (0x10), every entry masked at reset. ISA IRQ n
// arrives on pin n but for the 8254's IRQ 0, on pin 2 (QEMU's
// ioapic_set_irq). The devices give edges: an edge-triggered entry delivers
// each unmasked; a level-triggered one delivers once and holds remote IRR
// until the local APIC's EOI of its vector (or the EOI register) clears
// it. Fixed and lowest-priority entries go to the one processor when their
// destination names it; SMI, NMI, INIT and ExtINT end the run through
// `unmodelled` when they would deliver.
class io_apic {
public:
  static constexpr uint32_t default_base = 0xFEC00000;
  static constexpr uint32_t page_bytes = 0x1000;
  static constexpr unsigned pins = 24;

  io_apic(local_apic& cpu, std::function<void(std::string)> unmodelled);

  uint32_t read(uint32_t offset, unsigned size);
  void write(uint32_t offset, unsigned size, uint32_t value);

  // An edge on ISA IRQ `irq`.
  void raise_isa(unsigned irq) { raise_pin(irq == 0 ? 2 : irq); }
  void raise_pin(unsigned pin);
  // The local APIC retired a level-triggered `vector`.
  void end_of_interrupt(uint8_t vector);
  // Whether an edge on ISA IRQ `irq` would reach the local APIC now.
  bool would_deliver_isa(unsigned irq) const;

private:
  static constexpr uint64_t masked = 1u << 16, remote_irr = 1u << 14, delivery_status = 1u << 12, level = 1u << 15;
  bool names_processor(uint64_t entry) const;
  void deliver(unsigned pin);

  local_apic& cpu_;
  std::function<void(std::string)> unmodelled_;
  uint8_t select_ = 0, id_ = 0;
  std::array<uint64_t, pins> table_{};
};

} // namespace tovrask
