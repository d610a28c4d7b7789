// Fixed-width types shared by every subsystem.
#pragma once

#include <stddef.h>
#include <stdint.h>

// A physical address or size. The kernel never enables paging, so physical
// addresses are used directly as kernel pointers.
typedef uint32_t vm_offset_t;

static_assert(sizeof(vm_offset_t) == 4);
static_assert(sizeof(void*) == 4, "the kernel is built for i386");
