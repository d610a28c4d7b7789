// Control registers CR0 to CR4.
#include "x86/cpu.h"
#include "x86/descriptor.h"

extern "C" {

uint32_t get_cr0() {
  uint32_t value;
  asm volatile("movl %%cr0, %0" : "=r"(value));
  return value;
}

uint32_t get_cr2() {
  uint32_t value;
  asm volatile("movl %%cr2, %0" : "=r"(value));
  return value;
}

uint32_t get_cr3() {
  uint32_t value;
  asm volatile("movl %%cr3, %0" : "=r"(value));
  return value;
}

uint32_t get_cr4() {
  uint32_t value;
  asm volatile("movl %%cr4, %0" : "=r"(value));
  return value;
}

// The far jump through the current CS serialises the processor after a
// change of CR0 (Intel SDM vol. 3, 9.9.1).
void set_cr0(uint32_t value) {
  far_pointer next;
  asm volatile("movl $1f, %[next]\n\t"
               "movw %%cs, 4+%[next]\n\t"
               "movl %[value], %%cr0\n\t"
               "ljmp *%[next]\n"
               "1:"
               : [next] "+m"(next)
               : [value] "r"(value)
               : "memory");
}

void set_cr2(uint32_t value) { asm volatile("movl %0, %%cr2" : : "r"(value) : "memory"); }

void set_cr3(uint32_t value) { asm volatile("movl %0, %%cr3" : : "r"(value) : "memory"); }

void set_cr4(uint32_t value) { asm volatile("movl %0, %%cr4" : : "r"(value) : "memory"); }

} // extern "C"
