// One thin wrapper per processor instruction the hypervisor uses.
#pragma once

#include <stdint.h>

namespace hv::cpu {

inline void outb(uint16_t port, uint8_t value) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }
inline void outl(uint16_t port, uint32_t value) { asm volatile("outl %0, %1" : : "a"(value), "Nd"(port)); }
inline uint8_t inb(uint16_t port) {
  uint8_t value;
  asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}

inline uint32_t read_cr0() {
  uint32_t v;
  asm volatile("movl %%cr0, %0" : "=r"(v));
  return v;
}
inline void write_cr0(uint32_t v) { asm volatile("movl %0, %%cr0" : : "r"(v) : "memory"); }
inline uint32_t read_cr2() {
  uint32_t v;
  asm volatile("movl %%cr2, %0" : "=r"(v));
  return v;
}
// Reloading CR3 also flushes the TLB; the 80386 has no invlpg.
inline void write_cr3(uint32_t v) { asm volatile("movl %0, %%cr3" : : "r"(v) : "memory"); } // tables written before

struct [[gnu::packed]] table_register {
  uint16_t limit;
  uint32_t base;
};
static_assert(sizeof(table_register) == 6);

inline void lgdt(const table_register& r) { asm volatile("lgdt %0" : : "m"(r) : "memory"); } // the GDT is written
inline void lidt(const table_register& r) { asm volatile("lidt %0" : : "m"(r) : "memory"); } // the IDT is written
inline void ltr(uint16_t selector) { asm volatile("ltr %0" : : "r"(selector) : "memory"); }   // marks the TSS busy

// Clears `words` 32-bit words from `at` with one rep stosl: a loop of
// single stores over a guest's megabytes costs an emulator one slow path
// each, where the string instruction is one operation to the PC under it.
inline void clear_words(void* at, uint32_t words) {
  asm volatile("cld; rep stosl" : "+D"(at), "+c"(words) : "a"(0u) : "memory");
}

[[noreturn]] inline void halt_forever() {
  for (;;) asm volatile("cli; hlt");
}

} // namespace hv::cpu
