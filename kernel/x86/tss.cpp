// The ring-0 stack pointer of the task state segment the GDT points at.
#include "boot/layout.h"
#include "x86/cpu.h"
#include "x86/descriptor.h"

extern "C" {

// The base of the TSS descriptor (entry 1, SEL_TSS) is split over bytes
// 2, 3, 4 and 7 (Intel SDM vol. 3, 7.2.2).
uint32_t tss_base() {
  const auto* gdt = reinterpret_cast<const segment_descriptor*>(static_cast<uintptr_t>(read_gdt_base()));
  const uint8_t* d = gdt[SEL_TSS / sizeof(segment_descriptor)].bytes;
  return static_cast<uint32_t>(d[2]) | static_cast<uint32_t>(d[3]) << 8 |
         static_cast<uint32_t>(d[4]) << 16 | static_cast<uint32_t>(d[7]) << 24;
}

uint32_t get_esp0() { return reinterpret_cast<const tss32*>(static_cast<uintptr_t>(tss_base()))->esp0; }

void set_esp0(uint32_t value) { reinterpret_cast<tss32*>(static_cast<uintptr_t>(tss_base()))->esp0 = value; }

} // extern "C"
