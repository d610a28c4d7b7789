// The PC's Intel 8042 keyboard controller at ports 0x60 and 0x64, with a keyboard and a mouse that nobody touches.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "host/port_device.h"

namespace tovrask {

// What QEMU's PC has at a multiboot kernel's entry, its firmware done: the
// command byte 0x61 (keyboard interrupt, system flag, scan-code
// translation), the output port 0xCF (A20 on, the reset line high), both
// devices enabled and silent. The controller's commands (read and write the
// command byte and the output port, the self-tests, the devices disabled and
// enabled, bytes put in the output buffer as if from a device, a byte for
// the mouse, the reset pulse) and the devices' own (reset, identify, echo,
// the LEDs and the scan-code set, enable, disable, defaults) answer as on
// QEMU, one byte at a time through the output buffer, each raising IRQ 1 or
// IRQ 12 as the command byte enables. No key is ever pressed.
class i8042 : public port_device {
public:
  static constexpr uint16_t data_port = 0x60, command_port = 0x64;
  static constexpr unsigned keyboard_irq = 1, mouse_irq = 12;

  i8042(std::function<void(unsigned irq)> raise, std::function<void(std::string how)> reset, std::function<void(std::string what)> unmodelled)
      : raise_(std::move(raise)), reset_(std::move(reset)), unmodelled_(std::move(unmodelled)) {}

  uint32_t in(uint16_t port, unsigned size) override;
  void out(uint16_t port, unsigned size, uint32_t value) override;

  uint8_t command_byte() const { return command_byte_; }

private:
  // Whose byte the output buffer holds. A device's is the head of its own
  // queue, read only when the kernel reads it (so a byte sent to the
  // keyboard meanwhile changes what it reads); the controller's own answer
  // is held in the buffer.
  enum class source { none, keyboard, mouse, controller };
  struct answer_byte {
    uint8_t value;
    bool mouse; // the status's AUX bit with it
  };
  void controller_command(uint8_t c);
  void data(uint8_t v);
  void keyboard(uint8_t v);
  void mouse(uint8_t v);
  void answer(uint8_t v, bool mouse);
  void fill(bool mouse_first = false); // the next byte to the output buffer, if it is free
  void write_output_port(uint8_t v);

  std::function<void(unsigned)> raise_;
  std::function<void(std::string)> reset_, unmodelled_;
  uint8_t command_byte_ = 0x61, output_port_ = 0xCF;
  source output_ = source::none;     // OBF, and whose byte
  answer_byte held_{};               // the controller's answer in the buffer
  std::optional<answer_byte> answer_; // the controller's answer behind a device's byte
  uint8_t last_read_ = 0xFA;        // an empty buffer reads its last byte again: the firmware's last answer
  std::deque<uint8_t> keyboard_, mouse_; // each device's own queue of bytes
  std::optional<uint8_t> awaiting_; // the controller command whose data byte comes next
  std::optional<uint8_t> keyboard_argument_, mouse_argument_; // a device command whose argument comes next
};

} // namespace tovrask
