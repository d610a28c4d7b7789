// The keyboard controller's commands, its output buffer and the two silent devices' answers.
#include "host/i8042.h"

#include <utility>

#include "core/hex.h"

namespace tovrask {

namespace {

constexpr uint8_t status_base = 0x1C;                    // system flag, last write a command, not inhibited
constexpr uint8_t status_full = 0x01, status_mouse = 0x20; // OBF, and the byte the mouse's
constexpr uint8_t cb_keyboard_irq = 0x01, cb_mouse_irq = 0x02, cb_keyboard_off = 0x10, cb_mouse_off = 0x20, cb_translate = 0x40;
constexpr uint8_t op_reset = 0x01, op_a20 = 0x02;
constexpr uint8_t ack = 0xFA, resend = 0xFE, passed = 0xAA;

// Scan-code set 2 to set 1, for the only bytes this keyboard sends below
// 0x80 (its identity's second byte is 0x83, taken like them); from 0x80 on
// the controller passes bytes as they are.
uint8_t translated(uint8_t v) {
  switch (v) {
  case 0x00: return 0xFF;
  case 0x01: return 0x43;
  case 0x02: return 0x41;
  case 0x03: return 0x3F;
  case 0x83: return 0x41;
  default: return v;
  }
}

} // namespace

uint32_t i8042::in(uint16_t port, unsigned size) {
  if (size != 1) return floating_bus(size);
  if (port == command_port) {
    const bool mouse = output_ == source::mouse || (output_ == source::controller && held_.mouse);
    return status_base | (output_ != source::none ? status_full : 0) | (mouse ? status_mouse : 0);
  }
  const source read = std::exchange(output_, source::none);
  switch (read) {
  case source::none: return last_read_;
  case source::controller: last_read_ = held_.value; break;
  case source::keyboard: last_read_ = keyboard_.front(), keyboard_.pop_front(); break;
  case source::mouse: last_read_ = mouse_.front(), mouse_.pop_front(); break;
  }
  fill(read == source::keyboard);
  return last_read_;
}

void i8042::out(uint16_t port, unsigned size, uint32_t value) {
  if (size != 1) return;
  if (port == command_port)
    controller_command(uint8_t(value));
  else
    data(uint8_t(value));
}

// As QEMU's controller has it: an answer of its own waits behind a device's
// byte in the buffer, and takes the place of an earlier answer still there
// (the status keeping that one's AUX bit).
void i8042::answer(uint8_t v, bool from_mouse) {
  if (output_ == source::controller) {
    held_.value = v;
  } else {
    answer_ = answer_byte{v, from_mouse};
    fill();
  }
}

// With both devices' bytes waiting, the keyboard's go first, but for the
// turn after a keyboard byte was read: the mouse's then.
void i8042::fill(bool mouse_first) {
  if (output_ != source::none) return;
  if (answer_) {
    held_ = *std::exchange(answer_, std::nullopt);
    output_ = source::controller;
  } else {
    // A disabled device's bytes wait.
    const bool keyboard = !keyboard_.empty() && !(command_byte_ & cb_keyboard_off);
    const bool mouse = !mouse_.empty() && !(command_byte_ & cb_mouse_off);
    if (!keyboard && !mouse) return;
    output_ = mouse && (!keyboard || mouse_first) ? source::mouse : source::keyboard;
  }
  const bool mouse = output_ == source::mouse || (held_.mouse && output_ == source::controller);
  if (mouse ? command_byte_ & cb_mouse_irq : command_byte_ & cb_keyboard_irq) raise_(mouse ? mouse_irq : keyboard_irq);
}

void i8042::controller_command(uint8_t c) {
  awaiting_.reset();
  switch (c) {
  case 0x20: answer(command_byte_, false); return;
  case 0x60: case 0xD1: case 0xD2: case 0xD3: case 0xD4: awaiting_ = c; return;
  case 0xA7: command_byte_ |= cb_mouse_off; return;
  case 0xA8: command_byte_ &= uint8_t(~cb_mouse_off), fill(); return;
  case 0xA9: case 0xAB: answer(0x00, false); return; // the mouse's and the keyboard's lines test good
  case 0xAA: answer(0x55, false); return;             // the controller's self-test passes
  case 0xAD: command_byte_ |= cb_keyboard_off; return;
  case 0xAE: command_byte_ &= uint8_t(~cb_keyboard_off), fill(); return;
  case 0xC0: answer(0x80, false); return;             // the input port: the keyboard not locked
  case 0xD0: { // with the buffer's state in bits 4 and 5, as QEMU's output port has it
    const bool full = output_ != source::none, mouse = output_ == source::mouse || (output_ == source::controller && held_.mouse);
    answer(uint8_t((output_port_ & 0xCF) | (full ? 0x10 : 0) | (mouse ? 0x20 : 0)), false);
    return;
  }
  default:
    // 0xF0-0xFF pulse the output port's low lines; bit 0 clear pulses reset.
    if (c >= 0xF0 && !(c & 1)) reset_("the keyboard controller pulsed the reset line (" + hex(c) + " to port 0x64)");
  }
}

void i8042::data(uint8_t v) {
  const auto command = std::exchange(awaiting_, std::nullopt);
  switch (command.value_or(0)) {
  case 0x60: command_byte_ = v, fill(); return;
  case 0xD1: write_output_port(v); return;
  case 0xD2: answer(v, false); return;
  case 0xD3: answer(v, true); return;
  case 0xD4: mouse(v); return;
  default: keyboard(v);
  }
}

void i8042::write_output_port(uint8_t v) {
  output_port_ = v;
  if (!(v & op_reset)) return reset_("the keyboard controller's output port cleared the reset line (" + hex(v) + " after 0xd1)");
  // The PC's memory has its 21st address line always on.
  if (!(v & op_a20)) unmodelled_("the kernel turned A20 off through the keyboard controller (" + hex(v) + " after 0xd1), which this PC does not model");
}

// Each byte the keyboard is sent drops whatever it had still to say, the
// byte the buffer shows included, and enables it again, as on QEMU.
void i8042::keyboard(uint8_t v) {
  keyboard_.clear();
  command_byte_ &= uint8_t(~cb_keyboard_off);
  auto send = [&](uint8_t b) { keyboard_.push_back(command_byte_ & cb_translate ? translated(b) : b); };
  if (auto c = std::exchange(keyboard_argument_, std::nullopt)) {
    send(ack);
    if (*c == 0xF0 && v == 0) send(2); // the set in use: always 2
  } else {
    switch (v) {
    case 0xED: case 0xF0: case 0xF3: keyboard_argument_ = v, send(ack); break; // LEDs, scan-code set, typematic rate
    case 0xEE: send(0xEE); break;                                         // echo
    case 0xF2: send(ack), send(0xAB), send(0x83); break;                  // a 101-key keyboard
    case 0x00: case 0xF4: case 0xF5: case 0xF6: send(ack); break;         // enable, disable, defaults; 0 as QEMU takes it
    case 0xFF: send(ack), send(passed); break;                            // reset and its self-test
    default: send(resend);
    }
  }
  fill();
}

void i8042::mouse(uint8_t v) {
  command_byte_ &= uint8_t(~cb_mouse_off);
  auto send = [&](uint8_t b) { mouse_.push_back(b); };
  if (std::exchange(mouse_argument_, std::nullopt)) {
    send(ack);
  } else {
    switch (v) {
    case 0xE8: case 0xF3: mouse_argument_ = v, send(ack); break; // resolution, sample rate
    case 0xE6: case 0xE7: case 0xEA: case 0xF0: case 0xF4: case 0xF5: case 0xF6: send(ack); break;
    case 0xF2: send(ack), send(0x00); break;                     // a standard mouse
    case 0xFF: mouse_.clear(), send(ack), send(passed), send(0x00); break; // its reset drops what it had to say
    default: break; // QEMU's mouse leaves a command it does not know unanswered
    }
  }
  fill();
}

} // namespace tovrask
