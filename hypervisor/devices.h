// The few PC devices the hypervisor drives: COM1, the 8259A pair, the 8254 timer, QEMU's isa-debug-exit.
#pragma once

#include <stdint.h>

namespace hv {

void serial_init();                 // COM1, 115200 8N1, polled
void serial_write(const char* text);
void pic_remap_and_mask();          // lines at 0x20..0x2F, all masked but the timer's
void pic_end_of_interrupt(uint32_t vector);
void timer_start();                 // the 8254's channel 0 at about 100 Hz, the spin watch
void debug_exit(uint32_t code);     // QEMU exits with (code << 1) | 1; elsewhere nothing happens

constexpr uint32_t pic_base = 0x20;
constexpr uint32_t timer_vector = pic_base;

} // namespace hv
