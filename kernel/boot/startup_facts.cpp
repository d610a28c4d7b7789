// The facts start-up records, the queries test code reads them through, and the boot stack.
#include "boot/startup.h"
#include "output/panic.h"

extern "C" {

constinit int32_t n_phys_frames = 0;
constinit int32_t guest_mode = 0;
constinit uint32_t guest_max_vaddr = 0;
constinit lmm_reg guest_region = {};

// The kernel's only stack, in initialised data; both entry branches load
// ESP with its top before any call.
[[gnu::section(".data.boot_stack"), gnu::aligned(16)]] constinit char boot_stack[BOOT_STACK_SIZE] = {};

int hv_is_guest() { return guest_mode; }

uint32_t hv_maxvaddr() {
  if (!guest_mode) panic("hv_maxvaddr() called in host mode");
  return guest_max_vaddr;
}

int phys_frames() { return n_phys_frames; }

} // extern "C"
