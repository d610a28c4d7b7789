// The CRT controller's registers: reads, writes, CR0-CR7's write protection, and the cursor they place.
#include "host/vga_crtc.h"

namespace tovrask {

namespace {
// What QEMU's firmware leaves in CR0-CR18 after setting mode 3 (read on QEMU
// by the script kernel): the 80x25 timings, the cursor on scan lines 13-14
// of its 16, at row 8 (offset 0x280), under the firmware's last line; the
// index register left at CR0F.
constexpr std::array<uint8_t, 0x19> mode3 = {0x5F, 0x4F, 0x50, 0x82, 0x55, 0x81, 0xBF, 0x1F, 0x00, 0x4F, 0x0D, 0x0E, 0x00,
                                             0x00, 0x02, 0x80, 0x9C, 0x8E, 0x8F, 0x28, 0x1F, 0x96, 0xB9, 0xA3, 0xFF};
constexpr uint8_t index_at_entry = 0x0F;
constexpr uint8_t cr_overflow = 0x07, cr_vsync_end = 0x11, lock_cr0_cr7 = 0x80, overflow_writable = 0x10;
constexpr uint8_t cr_cursor_start = 0x0A, cr_cursor_end = 0x0B, cr_start_high = 0x0C, cr_start_low = 0x0D;
constexpr uint8_t cr_cursor_high = 0x0E, cr_cursor_low = 0x0F, cursor_disable = 0x20, scan_line_bits = 0x1F;
} // namespace

vga_crtc::vga_crtc() : index_(index_at_entry) {
  for (size_t i = 0; i < mode3.size(); ++i) regs_[i] = mode3[i];
}

uint32_t vga_crtc::in(uint16_t port, unsigned size) {
  uint32_t v = read_byte(port);
  if (size >= 2 && port == index_port) v |= uint32_t(read_byte(data_port)) << 8;
  return size == 1 ? v : v | (floating_bus(size) & ~(port == index_port ? 0xFFFFu : 0xFFu));
}

void vga_crtc::out(uint16_t port, unsigned size, uint32_t value) {
  write_byte(port, static_cast<uint8_t>(value));
  if (size >= 2 && port == index_port) write_byte(data_port, static_cast<uint8_t>(value >> 8));
}

void vga_crtc::write_byte(uint16_t port, uint8_t value) {
  if (port == index_port) {
    index_ = value;
    return;
  }
  if ((regs_[cr_vsync_end] & lock_cr0_cr7) && index_ <= cr_overflow) {
    if (index_ == cr_overflow) regs_[cr_overflow] = uint8_t((regs_[cr_overflow] & ~overflow_writable) | (value & overflow_writable));
    return;
  }
  regs_[index_] = value;
}

text_cursor vga_crtc::cursor() const {
  const uint16_t start = uint16_t(regs_[cr_start_high] << 8 | regs_[cr_start_low]);
  const uint16_t at = uint16_t(regs_[cr_cursor_high] << 8 | regs_[cr_cursor_low]);
  return text_cursor{uint16_t(at - start), uint8_t(regs_[cr_cursor_start] & scan_line_bits), uint8_t(regs_[cr_cursor_end] & scan_line_bits),
                     bool(regs_[cr_cursor_start] & cursor_disable)};
}

} // namespace tovrask
