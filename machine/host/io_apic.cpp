// The I/O APIC: IOREGSEL and IOWIN, the redirection table, and each pin's edge sent on to the local APIC.
#include "host/io_apic.h"

#include <utility>

#include "core/hex.h"
#include "host/local_apic.h"

namespace tovrask {

namespace {

// Models the I/O APIC's register window and turns pin edges into interrupts at the local APIC. The
// kernel selects a register with one write and reaches it through the data window, so select_
// persists between accesses. raise_pin tests an edge against the pin's table entry, deliver checks
// mode and destination and hands the vector to cpu_, and end_of_interrupt clears the remote IRR
// that holds back a level entry.
constexpr uint32_t ioregsel = 0x00, iowin = 0x10, eoi = 0x40;
constexpr uint8_t reg_id = 0x00, reg_version = 0x01, reg_arbitration = 0x02, reg_table = 0x10;
constexpr uint32_t version = 0x20 | (io_apic::pins - 1) << 16;

} // namespace

io_apic::io_apic(local_apic& cpu, std::function<void(std::string)> unmodelled) : cpu_(cpu), unmodelled_(std::move(unmodelled)) {
  // Until the kernel writes an entry, its pin drops edges.
  table_.fill(masked);
}

uint32_t io_apic::read(uint32_t offset, unsigned size) {
  offset &= 0xFF;
  if (offset == ioregsel) return select_;
  if (offset != iowin || size != 4) return 0;
  switch (select_) {
  case reg_id: case reg_arbitration: return uint32_t(id_) << 24;
  case reg_version: return version;
  }
  // Each pin has two registers, the low half at the even index: 0x15 gives (0x15 - 0x10) / 2 = 2,
  // the high half of pin 2's entry.
  const unsigned index = (select_ - reg_table) / 2u;
  if (select_ < reg_table || index >= pins) return 0;
  return static_cast<uint32_t>(select_ & 1 ? table_[index] >> 32 : table_[index]);
}

void io_apic::write(uint32_t offset, unsigned size, uint32_t value) {
  offset &= 0xFF;
  if (offset == ioregsel && size == 4) {
    select_ = static_cast<uint8_t>(value);
    return;
  }
  if (offset == eoi && size == 4) return end_of_interrupt(static_cast<uint8_t>(value));
  if (offset != iowin || size != 4) {
    unmodelled_("the kernel wrote " + hex(value) + " to the I/O APIC at offset " + hex(offset) + " (" + std::to_string(size) +
                " bytes), which this PC does not model");
    return;
  }
  if (select_ == reg_id) {
    id_ = static_cast<uint8_t>((value >> 24) & 0xF);
    return;
  }
  if (select_ == reg_version || select_ == reg_arbitration) return;
  const unsigned index = (select_ - reg_table) / 2u;
  if (select_ < reg_table || index >= pins) {
    unmodelled_("the kernel wrote " + hex(value) + " to the I/O APIC's register " + hex(select_) + ", which this PC does not model");
    return;
  }
  // These two bits are read-only to the kernel, so the old entry's values replace whatever was
  // written.
  const uint64_t kept = table_[index] & (remote_irr | delivery_status);
  uint64_t e = select_ & 1 ? (table_[index] & 0xFFFFFFFFu) | uint64_t(value) << 32 : (table_[index] & ~uint64_t(0xFFFFFFFFu)) | value;
  e = (e & ~(remote_irr | delivery_status)) | kept;
  if (!(e & level)) e &= ~remote_irr; // an edge-triggered entry holds no remote IRR
  table_[index] = e;
}

bool io_apic::names_processor(uint64_t entry) const {
  return cpu_.addressed_by(static_cast<uint8_t>(entry >> 56), entry & (1u << 11));
}

bool io_apic::would_deliver_isa(unsigned irq) const {
  // ISA IRQ 0 arrives at pin 2; the others use the pin of their own number.
  const uint64_t e = table_[irq == 0 ? 2 : irq];
  return !(e & masked) && !(e & remote_irr) && names_processor(e);
}

// An edge on a masked pin is lost (82093AA data sheet, "Interrupt Mask").
void io_apic::raise_pin(unsigned pin) {
  if (pin >= pins) return;
  uint64_t& e = table_[pin];
  // Remote IRR still set means the last level interrupt awaits its EOI; a new edge is dropped, not
  // queued.
  if ((e & masked) || (e & remote_irr)) return;
  deliver(pin);
}

void io_apic::deliver(unsigned pin) {
  uint64_t& e = table_[pin];
  const uint32_t mode = (e >> 8) & 7;
  if (mode != 0 && mode != 1) {
    static const char* const names[] = {"fixed", "lowest-priority", "SMI", "reserved", "NMI", "INIT", "reserved", "ExtINT"};
    unmodelled_("the I/O APIC's pin " + std::to_string(pin) + " delivered " + names[mode] + " (entry " + hex(static_cast<uint32_t>(e)) +
                "), which this PC does not model");
    return;
  }
  if (!names_processor(e)) return;
  if (e & level) e |= remote_irr;
  cpu_.accept(static_cast<uint8_t>(e & 0xFF), e & level);
}

void io_apic::end_of_interrupt(uint8_t vector) {
  // Entries may share a vector, so the scan goes through the whole table.
  for (auto& e : table_)
    if ((e & level) && (e & 0xFF) == vector) e &= ~remote_irr;
}

} // namespace tovrask
