// COM1 (16550), the 8259A pair, the 8254 timer and the debug-exit port, by polled port I/O.
#include "devices.h"

#include "cpu.h"

namespace hv {

namespace {
constexpr uint16_t com1 = 0x3F8;
constexpr uint16_t uart_data = com1, uart_ier = com1 + 1, uart_fcr = com1 + 2, uart_lcr = com1 + 3,
                   uart_mcr = com1 + 4, uart_lsr = com1 + 5;
constexpr uint8_t lsr_thr_empty = 0x20;
constexpr uint8_t lcr_dlab = 0x80, lcr_8n1 = 0x03;
// A PC without a UART reads 0xFF, which looks empty: the wait is bounded anyway.
constexpr uint32_t uart_wait_rounds = 100000;

constexpr uint16_t pic1_cmd = 0x20, pic1_data = 0x21, pic2_cmd = 0xA0, pic2_data = 0xA1;
constexpr uint8_t icw1_init_icw4 = 0x11, icw4_8086 = 0x01, ocw2_eoi = 0x20;

constexpr uint16_t pit_channel0 = 0x40, pit_command = 0x43;
constexpr uint8_t pit_channel0_rate = 0x34; // channel 0, low then high byte, mode 2
constexpr uint32_t pit_hz = 1193182, watch_hz = 100;

constexpr uint16_t debug_exit_port = 0xF4;
} // namespace

void serial_init() {
  cpu::outb(uart_ier, 0);
  cpu::outb(uart_lcr, lcr_dlab);
  cpu::outb(uart_data, 1); // divisor 1: 115200 baud
  cpu::outb(uart_ier, 0);
  cpu::outb(uart_lcr, lcr_8n1);
  cpu::outb(uart_fcr, 0xC7); // FIFOs on and cleared
  cpu::outb(uart_mcr, 0x03); // DTR, RTS
}

void serial_write(const char* text) {
  for (; *text; ++text) {
    for (uint32_t n = 0; n < uart_wait_rounds && !(cpu::inb(uart_lsr) & lsr_thr_empty); ++n) {}
    cpu::outb(uart_data, static_cast<uint8_t>(*text));
  }
}

// Intel 8259A data sheet: ICW1 to ICW4, then OCW1 masks. A BIOS leaves the
// master at vector 8, over the exceptions; here the lines move to 0x20..0x2F.
void pic_remap_and_mask() {
  cpu::outb(pic1_cmd, icw1_init_icw4);
  cpu::outb(pic2_cmd, icw1_init_icw4);
  cpu::outb(pic1_data, pic_base);
  cpu::outb(pic2_data, pic_base + 8);
  cpu::outb(pic1_data, 0x04); // slave on line 2
  cpu::outb(pic2_data, 0x02); // its cascade identity
  cpu::outb(pic1_data, icw4_8086);
  cpu::outb(pic2_data, icw4_8086);
  cpu::outb(pic1_data, 0xFE); // only the timer
  cpu::outb(pic2_data, 0xFF);
}

void pic_end_of_interrupt(uint32_t vector) {
  if (vector >= pic_base + 8) cpu::outb(pic2_cmd, ocw2_eoi);
  cpu::outb(pic1_cmd, ocw2_eoi);
}

void timer_start() {
  constexpr uint32_t divisor = pit_hz / watch_hz;
  static_assert(divisor > 0 && divisor <= 0xFFFF);
  cpu::outb(pit_command, pit_channel0_rate);
  cpu::outb(pit_channel0, divisor & 0xFF);
  cpu::outb(pit_channel0, divisor >> 8);
}

void debug_exit(uint32_t code) { cpu::outl(debug_exit_port, code); }

} // namespace hv
