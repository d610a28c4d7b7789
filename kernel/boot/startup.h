// The start-up routines of both modes and the facts they record.
#pragma once

#include <stdint.h>

#include "boot/layout.h"
#include "boot/multiboot.h"
#include "lmm/lmm.h"

extern "C" {
// Facts recorded once at start-up (startup_facts.cpp).
extern int32_t n_phys_frames;
extern int32_t guest_mode;
extern uint32_t guest_max_vaddr;
extern lmm_reg guest_region;
extern char boot_stack[BOOT_STACK_SIZE];

int hv_is_guest();
uint32_t hv_maxvaddr();
int phys_frames();

// The two start-up paths (entry.cpp), called from kernel_entry.
void guest_startup(uint32_t frames, uint32_t max_vaddr);
void host_startup(multiboot_info* info);

// Host-mode memory picture (mb_memory_intake.cpp).
extern lmm_reg region_low;
extern lmm_reg region_mid;
extern lmm_reg region_high;
void mb_memory_intake(const multiboot_info* info, struct lmm* lmm);

// Host-mode argument and environment vectors (parse_cmdline.cpp).
extern char* default_argv[2];
void parse_cmdline(const multiboot_info* info, int* argc_out, char*** argv_out, char*** envp_out);
}
