// QEMU's isa-debug-exit device at port 0xF4: a write ends the run with the value written.
#pragma once

#include <cstdint>
#include <functional>

#include "host/port_device.h"
#include "judge/hv_end.h"

namespace tovrask {

// QEMU (-device isa-debug-exit,iobase=0xf4,iosize=4) exits with the status
// (value << 1) | 1; the machine keeps the value as written, of the width
// written, and stops.
class debug_exit_port : public port_device {
public:
  static constexpr uint16_t port = 0xF4, last = port + 3;

  explicit debug_exit_port(std::function<void(uint32_t value)> exit) : exit_(std::move(exit)) {}
  uint32_t in(uint16_t, unsigned size) override { return floating_bus(size); }
  void out(uint16_t, unsigned, uint32_t value) override { exit_(value); }

  // QEMU's own exit status for a value written.
  static int qemu_status(uint32_t value) { return debug_exit_status(value); }

private:
  std::function<void(uint32_t)> exit_;
};

} // namespace tovrask
