// The hypercall convention of the hypervisor under test, and the test's constants.
#pragma once

// Trap vector: operation in EAX, arguments as words from [ESP] upward.
#define HV_TRAP_VECTOR 0xDE

#define HV_OP_EXIT 1
#define HV_OP_SET_HANDLER 3

#define VEC_PAGE_FAULT 14
#define TEST_FAULT_WORD 0x37373737
#define TEST_STATUS_PASS 0
#define TEST_STATUS_BAD 0xBAD

#ifndef __ASSEMBLER__
#include "boot/multiboot.h"

extern "C" {
int test_main(multiboot_info* info, int argc, char** argv, char** envp);
void test_trigger_fault();
[[noreturn]] void test_fault_handler();
}
#endif
