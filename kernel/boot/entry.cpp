// Start-up of both modes, from kernel_entry to test_main.
#include "boot/startup.h"
#include "malloc/malloc_lmm.h"
#include "output/assert.h"
#include "output/sim.h"
#include "test/hypercall.h"
#include "x86/cpu.h"
#include "x86/pic.h"

namespace {
constexpr vm_offset_t LOW_MEMORY_END = 0x100000;
// The highest multiple of 8 below 4 GiB, the end of the top region.
constexpr uint32_t ABOVE_USER_MEM_SIZE = 0xFFFFFFF8u - USER_MEM_START;

vm_offset_t image_end() { return static_cast<vm_offset_t>(reinterpret_cast<uintptr_t>(kernel_end)); }
} // namespace

extern "C" {

// The hypervisor's contract: EBX a frame count (three fewer are assumed),
// ECX the highest virtual address. Nothing else is read.
void guest_startup(uint32_t frames, uint32_t max_vaddr) {
  char* argv[] = {const_cast<char*>("kernel"), const_cast<char*>("-guest"), nullptr};

  n_phys_frames = static_cast<int32_t>(frames - 3);
  assert(n_phys_frames > (USER_MEM_START/PAGE_SIZE));
  lmm_reset(&malloc_lmm);
  lmm_add_region(&malloc_lmm, &guest_region, 0, USER_MEM_START, 0, 1);
  lmm_add_free(&malloc_lmm, image_end(), USER_MEM_START - image_end());
  guest_max_vaddr = max_vaddr;
  guest_mode = 1;
  test_main(nullptr, 2, argv, nullptr);
}

void host_startup(multiboot_info* info) {
  int argc;
  char** argv;
  char** envp;

  assert(info->flags & MULTIBOOT_MEMORY);
  n_phys_frames = static_cast<int32_t>((info->mem_upper + 1024) >> 2);
  assert(n_phys_frames > (USER_MEM_START/PAGE_SIZE));
  // The record itself is not kept out of free memory: a loader may put it
  // where a free range begins, and the range's header (or the command line's
  // block) then lands on it. From here on only this copy, taken before
  // anything is freed, is read; test_main still gets the loader's pointer.
  const multiboot_info record = *info;
  mb_memory_intake(&record, &malloc_lmm);                    // regions, free memory
  lmm_remove_free(&malloc_lmm, 0, LOW_MEMORY_END);            // nothing below 1 MiB
  lmm_remove_free(&malloc_lmm, USER_MEM_START, ABOVE_USER_MEM_SIZE); // nor from 16 MiB
  parse_cmdline(&record, &argc, &argv, &envp);                // first allocation
  sim_announce_name(argv[0]);                                 // the kernel's name
  set_cr0(get_cr0() | CR0_EM);                                // x87 instructions fault
  pic_init();                                                 // IRQs at 0x20..0x2F
  test_main(info, argc, argv, envp);
}

} // extern "C"
