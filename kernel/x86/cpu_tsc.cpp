// The time-stamp counter.
#include "x86/cpu.h"

extern "C" uint64_t read_tsc() {
  uint32_t low, high;
  asm volatile("rdtsc" : "=a"(low), "=d"(high));
  // Widened before the shift: shifting a 32-bit value by 32 is undefined.
  return (static_cast<uint64_t>(high) << 32) | low;
}
