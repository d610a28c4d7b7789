// The ways a PC kernel resets the processor besides the keyboard controller's pulse (host/i8042.h): port
// 0x92's fast reset, and the reset control register at 0xCF9. Each ends the run, as QEMU's -no-reboot does.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "host/port_device.h"

namespace tovrask {

class reset_ports : public port_device {
public:
  static constexpr uint16_t system_control = 0x92, reset_control = 0xCF9;

  explicit reset_ports(std::function<void(std::string how)> reset) : reset_(std::move(reset)) {}

  // A20 is always on here (bit 1 of port 0x92).
  uint32_t in(uint16_t port, unsigned size) override {
    if (size != 1) return floating_bus(size);
    switch (port) {
    case system_control: return system_control_ | 0x02;
    case reset_control: return reset_control_;
    }
    return floating_bus(size);
  }

  // Only byte writes: 0xCF8-0xCFB is also PCI's configuration address,
  // written 32 bits wide. Port 0x92 resets as bit 0 goes from 0 to 1.
  void out(uint16_t port, unsigned size, uint32_t value) override {
    if (size != 1) return;
    const auto v = static_cast<uint8_t>(value);
    switch (port) {
    case system_control: {
      const bool rises = (v & 1) && !(system_control_ & 1);
      system_control_ = v & 0xFD;
      if (rises) reset_("a fast reset through port 0x92 (bit 0 set)");
      return;
    }
    case reset_control:
      if (v & 0x04) reset_("a reset through the reset control register at 0xcf9 (bit 2 set)");
      else reset_control_ = v & 0x02;
      return;
    }
  }

private:
  std::function<void(std::string)> reset_;
  uint8_t system_control_ = 0, reset_control_ = 0;
};

} // namespace tovrask
