// The VGA's CRT controller at ports 0x3D4/0x3D5 as the firmware leaves it in 80x25 colour text mode: its registers and the cursor they place.
#pragma once

#include <array>
#include <cstdint>

#include "host/port_device.h"
#include "judge/pc_record.h"

namespace tovrask {

// An index register and 256 data registers, as QEMU's VGA keeps them: every
// index reads back what was written there (0 where nothing was), but for
// CR0-CR7, which CR11's bit 7 write-protects (all but CR7's bit 4). A word
// access is the index byte and then the data byte, as a kernel's
// `outw(0x3D4, index | value << 8)` expects.
class vga_crtc : public port_device {
public:
  static constexpr uint16_t index_port = 0x3D4, data_port = 0x3D5;

  vga_crtc();
  uint32_t in(uint16_t port, unsigned size) override;
  void out(uint16_t port, unsigned size, uint32_t value) override;

  // The cursor as the registers now place it.
  text_cursor cursor() const;

private:
  uint8_t read_byte(uint16_t port) const { return port == index_port ? index_ : regs_[index_]; }
  void write_byte(uint16_t port, uint8_t value);

  uint8_t index_;
  std::array<uint8_t, 256> regs_{};
};

} // namespace tovrask
