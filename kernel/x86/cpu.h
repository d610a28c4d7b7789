// Thin wrappers over single privileged x86 instructions.
#pragma once

#include <stdint.h>

extern "C" {
// Descriptor tables (cpu_tables.cpp).
void load_gdt(const void* base, uint16_t limit);
void load_idt(const void* base, uint16_t limit);
uint32_t read_gdt_base();
uint32_t read_idt_base();
void load_task_register(uint16_t selector);

// Interrupt flag and stopping (cpu_interrupts.cpp).
void disable_interrupts();
void enable_interrupts();
[[noreturn]] void spin_forever();

// Time-stamp counter (cpu_tsc.cpp).
uint64_t read_tsc();

// Port I/O (cpu_ports.cpp).
uint32_t port_in8(uint16_t port);
uint32_t port_in16(uint16_t port);
uint32_t port_in32(uint16_t port);
void port_out8(uint16_t port, uint8_t value);
void port_out16(uint16_t port, uint16_t value);
void port_out32(uint16_t port, uint32_t value);
void io_delay();

// Control registers (cpu_control.cpp).
uint32_t get_cr0();
uint32_t get_cr2();
uint32_t get_cr3();
uint32_t get_cr4();
void set_cr0(uint32_t value);
void set_cr2(uint32_t value);
void set_cr3(uint32_t value);
void set_cr4(uint32_t value);

// The boot TSS's ring-0 stack pointer (tss.cpp).
uint32_t tss_base();
uint32_t get_esp0();
void set_esp0(uint32_t value);
}

// CR0 bit 2: x87 instructions raise the device-not-available fault.
#define CR0_EM 0x4u
