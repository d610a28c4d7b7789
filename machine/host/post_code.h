// Port 0x80, the PC's POST-code port: writes go to a diagnostic display, reads answer nothing.
#pragma once

#include <cstdint>
#include "host/port_device.h"
#include "judge/pc_record.h"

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
  void out(uint16_t, unsigned, uint32_t value) override { codes_.add(static_cast<uint8_t>(value)); }

  const post_code_record& codes() const { return codes_; } // the first bytes written, in order
  unsigned reads() const { return reads_; }

private:
  post_code_record codes_;
  unsigned reads_ = 0;
};

} // namespace tovrask
