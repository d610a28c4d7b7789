// COM1: a 16550 UART at ports 0x3F8-0x3FF whose transmitted bytes become the run's serial stream.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "host/port_device.h"

namespace tovrask {

// What a kernel's serial driver touches (the 16550 data sheet's registers):
// THR and RBR, IER, IIR and FCR, LCR with DLAB giving DLL and DLM, MCR with
// its loopback, LSR, MSR and the scratch register. Transmission is
// instant, so LSR always shows the transmitter empty; nothing is ever
// received but in loopback. The stream keeps its first `max_bytes` and
// counts the rest.
//
// Interrupts, as QEMU's 16550 gives them: received data (IER bit 0), then
// THR empty (bit 1: pending once the THR empties, so at once after each
// byte, and when the bit is set with it empty; over when IIR is read
// showing it, or a byte is written). The line follows them, whatever MCR's
// OUT2, and `raise` is told of each rise (IRQ 4 on a PC, edge-triggered).
class uart16550 : public port_device {
public:
  static constexpr uint16_t com1 = 0x3F8, last = com1 + 7;
  static constexpr unsigned irq = 4;
  static constexpr size_t max_bytes = 1 << 20;

  explicit uart16550(std::function<void()> raise = {}) : raise_(std::move(raise)) {}

  uint32_t in(uint16_t port, unsigned size) override;
  void out(uint16_t port, unsigned size, uint32_t value) override;

  const std::string& sent() const { return sent_; }
  uint64_t dropped() const { return dropped_; }
  uint16_t divisor() const { return static_cast<uint16_t>(dll_ | dlm_ << 8); }
  uint8_t line_control() const { return lcr_; }

private:
  bool dlab() const { return lcr_ & 0x80; }
  bool loopback() const { return mcr_ & 0x10; }
  void transmit(uint8_t byte);
  uint8_t interrupt_id() const; // IIR's low nibble: the highest pending source, or 1 for none
  void update_line();

  std::string sent_;
  uint64_t dropped_ = 0;
  uint8_t ier_ = 0, fcr_ = 0, lcr_ = 0, mcr_ = 0, scratch_ = 0, dll_ = 0, dlm_ = 0;
  std::optional<uint8_t> received_; // loopback only
  bool thr_pending_ = false, line_ = false;
  std::function<void()> raise_;
};

} // namespace tovrask
