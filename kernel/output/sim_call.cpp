// The magic instruction the machine simulator intercepts.
#include "output/sim.h"

// EBX carries the operation code but belongs to the caller, so it is saved
// and restored inside the asm rather than left to the clobber list. On a
// processor without the simulator xchg %ebx,%ebx does nothing and EAX keeps
// the 0 loaded here.
extern "C" uint32_t sim_call(uint32_t code, uint32_t first, uint32_t second) {
  uint32_t result = 0;
  asm volatile(
      "pushl %%ebx\n\t"
      "movl %[code], %%ebx\n\t"
      "xchgl %%ebx, %%ebx\n\t"
      "popl %%ebx"
      : "+a"(result), "+c"(first), "+d"(second) // the simulator may change ECX and EDX
      : [code] "r"(code)
      : "memory"); // the simulator reads the texts ECX points at
  return result;
}
