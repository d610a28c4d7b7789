// The two cascaded Intel 8259A interrupt controllers of a PC at ports 0x20/0x21 and 0xA0/0xA1:
// initialisation sequence, masks and end-of-interrupt commands, with the first writes kept in order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/capped_record.h"
#include "host/port_device.h"
#include "judge/pc_record.h"

namespace tovrask {

// One controller (Intel 8259A data sheet: ICW1 to ICW4, OCW1 to OCW3).
class pic8259 {
public:
  using awaiting = pic_awaiting;
  using state = pic_state;

  // A write to the command port (A0 = 0) or the data port (A0 = 1); the
  // result names what the controller took it for.
  std::string command(uint8_t value);
  std::string data(uint8_t value);
  uint8_t read_command() const { return s_.read_isr ? s_.in_service : s_.requests; }
  uint8_t read_data() const { return s_.mask; }

  const state& now() const { return s_; }
  bool single() const { return s_.icw1 & 0x02; }     // no cascade: no ICW3
  bool auto_eoi() const { return s_.icw4 & 0x02; }
  // The vector of line 0 to 7 once initialised.
  uint8_t vector_of(unsigned line) const { return static_cast<uint8_t>(s_.vector_base + line); }

  // An edge on input `line`: the request waits in IRR.
  void request(unsigned line) { s_.requests |= static_cast<uint8_t>(1u << line); }
  // The line the controller would interrupt for now: initialised, the
  // highest-priority unmasked request, above every line in service (fixed
  // priority, line 0 highest).
  std::optional<unsigned> pending() const;
  // The processor's acknowledge cycle for `line`: IRR to ISR (not in
  // automatic-EOI mode).
  void acknowledge(unsigned line);

private:
  std::string end_of_interrupt(uint8_t ocw2);
  state s_;
};

// The master and its slave on line 2, as one device on the bus.
class pic_pair : public port_device {
public:
  static constexpr uint16_t master_command = 0x20, master_data = 0x21;
  static constexpr uint16_t slave_command = 0xA0, slave_data = 0xA1;

  uint32_t in(uint16_t port, unsigned size) override;
  void out(uint16_t port, unsigned size, uint32_t value) override;

  const pic8259& master() const { return master_; }
  const pic8259& slave() const { return slave_; }
  const pic_write_record& writes() const { return writes_; }

  // Both initialised, the master's ICW3 naming the line of the slave's
  // identity, both in 8086 mode: IRQ 0-15 can reach the processor.
  bool cascaded() const;
  // The vector IRQ 0-15 arrive at, once cascaded.
  uint8_t vector_of(unsigned irq) const { return irq < 8 ? master_.vector_of(irq) : slave_.vector_of(irq - 8); }

  // An edge on IRQ 0-15: the master's lines 0-7, the slave's 8-15 (whose
  // output is the master's line 2).
  void raise(unsigned irq) {
    if (irq < 8)
      master_.request(irq);
    else
      slave_.request(irq - 8);
  }
  // The vector the pair would present on INTR now, if any.
  std::optional<uint8_t> pending_vector() const;
  // Whether an edge on `irq` now would interrupt the processor.
  bool would_take(unsigned irq) const;
  // INTA: the pending request goes in service; its vector.
  std::optional<uint8_t> acknowledge();

private:
  pic8259 master_seen() const; // the master with the slave's output on line 2
  pic8259 master_, slave_;
  pic_write_record writes_;
};

} // namespace tovrask
