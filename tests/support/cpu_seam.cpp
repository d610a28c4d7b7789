// Stands in for the privileged instructions: records their effects in order.
#include <cstdio>

#include "seams.h"
#include "x86/cpu.h"

namespace {
// Replaces privileged instructions with functions that work on two shared objects: seam::cpu()
// holds the register values and seam::events() the effects as text, in call order. Loading a table
// or setting a control register stores a value that the matching getter returns. Each event is cut
// to 63 characters.
void record(const char* format, uint32_t a = 0, uint32_t b = 0) {
  char text[64];
  std::snprintf(text, sizeof text, format, a, b);
  seam::events().emplace_back(text);
}
} // namespace

extern "C" {
void load_gdt(const void* base, uint16_t limit) {
  seam::cpu().gdt_base = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(base));
  record("lgdt 0x%x 0x%x", seam::cpu().gdt_base, limit);
}
void load_idt(const void* base, uint16_t limit) {
  seam::cpu().idt_base = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(base));
  record("lidt 0x%x 0x%x", seam::cpu().idt_base, limit);
}
uint32_t read_gdt_base() { return seam::cpu().gdt_base; }
uint32_t read_idt_base() { return seam::cpu().idt_base; }
void load_task_register(uint16_t selector) { record("ltr 0x%x", selector); }

void disable_interrupts() { record("cli"); }
void enable_interrupts() { record("sti"); }

// A constant, so two reads always differ by zero and code that waits for the counter to advance
// would not finish.
uint64_t read_tsc() { return 0x0123456789ABCDEFull; }

uint32_t port_in8(uint16_t port) {
  record("in8 0x%x", port);
  // Only the port's width is returned: a port_in_value of 0x12345678 reads as 0x78 here and as
  // 0x5678 in port_in16.
  return seam::cpu().port_in_value & 0xFF;
}
uint32_t port_in16(uint16_t port) {
  record("in16 0x%x", port);
  return seam::cpu().port_in_value & 0xFFFF;
}
uint32_t port_in32(uint16_t port) {
  record("in32 0x%x", port);
  return seam::cpu().port_in_value;
}
void port_out8(uint16_t port, uint8_t value) { record("out8 0x%x 0x%x", port, value); }
void port_out16(uint16_t port, uint16_t value) { record("out16 0x%x 0x%x", port, value); }
void port_out32(uint16_t port, uint32_t value) { record("out32 0x%x 0x%x", port, value); }
void io_delay() {
  // Each delay adds two "in8 0x80" events to the log.
  port_in8(0x80);
  port_in8(0x80);
}

uint32_t get_cr0() { return seam::cpu().cr0; }
uint32_t get_cr2() { return seam::cpu().cr2; }
uint32_t get_cr3() { return seam::cpu().cr3; }
uint32_t get_cr4() { return seam::cpu().cr4; }
void set_cr0(uint32_t value) {
  seam::cpu().cr0 = value;
  record("cr0 <- 0x%x", value);
}
// Unlike set_cr0, this and the next two setters leave no event.
void set_cr2(uint32_t value) { seam::cpu().cr2 = value; }
void set_cr3(uint32_t value) { seam::cpu().cr3 = value; }
void set_cr4(uint32_t value) { seam::cpu().cr4 = value; }
}
