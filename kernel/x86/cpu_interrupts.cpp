// The interrupt flag, and the endless spin the kernel stops in.
#include "x86/cpu.h"

extern "C" {

void disable_interrupts() { asm volatile("cli" : : : "memory"); }

void enable_interrupts() { asm volatile("sti" : : : "memory"); }

// A jump to itself rather than hlt: the machine recognises the spin as the
// end of the run, and no interrupt can wake it.
void spin_forever() {
  asm volatile("1: jmp 1b");
  __builtin_unreachable();
}

} // extern "C"
