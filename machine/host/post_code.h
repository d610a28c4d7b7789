// Port 0x80, the PC's POST-code port: writes go to a diagnostic display, reads answer nothing.
#pragma once

#include <cstdint>
#include "core/capped_record.h"
#include "host/port_device.h"

namespace tovrask {

// A kernel writes a handful of codes on its way up; one in a loop, millions.
using post_code_record = capped_record<uint8_t, 10'000>;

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
