// COM1: a 16550 UART at ports 0x3F8-0x3FF whose transmitted bytes become the run's serial stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "host/port_device.h"

namespace tovrask {

// What a kernel's serial driver touches (the 16550 data sheet's registers):
// THR and RBR, IER, IIR and FCR, LCR with DLAB giving DLL and DLM, MCR with
// its loopback, LSR, MSR and the scratch register. Transmission is
// instant, so LSR always shows the transmitter empty; nothing is ever
// received but in loopback, and no interrupt is raised. The stream keeps
// its first `max_bytes` and counts the rest.
class uart16550 : public port_device {
public:
  static constexpr uint16_t com1 = 0x3F8, last = com1 + 7;
  static constexpr size_t max_bytes = 1 << 20;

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

  std::string sent_;
  uint64_t dropped_ = 0;
  uint8_t ier_ = 0, fcr_ = 0, lcr_ = 0, mcr_ = 0, scratch_ = 0, dll_ = 0, dlm_ = 0;
  std::optional<uint8_t> received_; // loopback only
};

} // namespace tovrask
