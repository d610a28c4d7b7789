// Port input and output; "Nd" lets constant ports become immediates.
#include "x86/cpu.h"

extern "C" {

uint32_t port_in8(uint16_t port) {
  uint8_t value;
  asm volatile("inb %w1, %b0" : "=a"(value) : "Nd"(port));
  return value;
}

uint32_t port_in16(uint16_t port) {
  uint16_t value;
  asm volatile("inw %w1, %w0" : "=a"(value) : "Nd"(port));
  return value;
}

uint32_t port_in32(uint16_t port) {
  uint32_t value;
  asm volatile("inl %w1, %0" : "=a"(value) : "Nd"(port));
  return value;
}

void port_out8(uint16_t port, uint8_t value) { asm volatile("outb %b0, %w1" : : "a"(value), "Nd"(port)); }

void port_out16(uint16_t port, uint16_t value) { asm volatile("outw %w0, %w1" : : "a"(value), "Nd"(port)); }

void port_out32(uint16_t port, uint32_t value) { asm volatile("outl %0, %w1" : : "a"(value), "Nd"(port)); }

// Two reads of the POST port take long enough for slow devices; EAX is
// saved so that the delay preserves every register.
void io_delay() {
  asm volatile("pushl %%eax\n\t"
               "inb $0x80, %%al\n\t"
               "inb $0x80, %%al\n\t"
               "popl %%eax"
               :
               :
               : "memory");
}

} // extern "C"
