// The kernel's one test: page faults delivered to a handler of the guest's own.
#include "output/sim.h"
#include "test/hypercall.h"

// The arguments are accepted and never read: both modes run the same test.
extern "C" int test_main(multiboot_info*, int, char**, char**) {
  sim_printf("BEGIN TEST: tovrask");
  test_trigger_fault();
  // Only reached if the store did not fault, or the guest was resumed
  // after it without the handler running.
  sim_printf("*****FAIL*****");
  return -1;
}
