// Port 0x80, the PC's POST-code port: writes go to a diagnostic display, reads answer nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "host/port_device.h"

namespace tovrask {

class post_code_port : public port_device {
public:
  static constexpr uint16_t port = 0x80;

  // Reads are for the delay of the bus cycle (io_delay); the byte is the
  // floating bus, as QEMU gives it.
  uint32_t in(uint16_t, unsigned size) override {
    ++reads_;
    return floating_bus(size);
  }
  void out(uint16_t, unsigned, uint32_t value) override { codes_.push_back(static_cast<uint8_t>(value)); }

  const std::vector<uint8_t>& codes() const { return codes_; } // every byte written, in order
  unsigned reads() const { return reads_; }

private:
  std::vector<uint8_t> codes_;
  unsigned reads_ = 0;
};

} // namespace tovrask
