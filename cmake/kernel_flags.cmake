# Compiler settings of the two builds of the kernel sources: the freestanding
# i386 image, and the -m32 host build that the unit tests link against.

set(KERNEL_DIR ${CMAKE_SOURCE_DIR}/kernel)

# The processor the image runs on: an 80386. The compiler emits nothing newer
# (no CMOV, BSWAP, CMPXCHG...), so start-up runs on every x86 from the 386 on.
# The only newer instructions are the hand-written primitives that use them
# by name (rdtsc and the CR4 moves, Pentium), which start-up never calls, and
# ud2, which faults everywhere. Tuning changes only the choice among 386
# instructions; generic tuning would pick rep bsf (tzcnt's encoding), which
# only behaves as bsf on processors without it.
set(KERNEL_ARCH_FLAGS -march=i386 -mtune=i686)

# Code generation for the image. -mgeneral-regs-only keeps every x87, MMX and
# SSE instruction out: host start-up sets CR0.EM, after which any of them
# ends the run.
set(KERNEL_TARGET_FLAGS
  -m32 ${KERNEL_ARCH_FLAGS} -ffreestanding -fno-exceptions -fno-rtti
  -fno-threadsafe-statics -mgeneral-regs-only -fno-pic -fno-pie
  -fno-stack-protector -fno-asynchronous-unwind-tables -fno-unwind-tables
  -fno-builtin -fno-common -fno-tree-loop-distribute-patterns -malign-data=abi -O2)

# Line tables in the image, for the machine's coverage of what ran: -g does
# not change the code. The sources are named relative to kernel/ (as the
# assertions name them) and the compile directory is recorded as kernel/, so
# every name resolves to the source itself.
set(KERNEL_IMAGE_DEBUG_FLAGS -g -fdebug-prefix-map=${CMAKE_BINARY_DIR}/kernel=${KERNEL_DIR})

# Shared by both builds: assertion paths are relative to kernel/.
set(KERNEL_COMMON_FLAGS
  -fmacro-prefix-map=${KERNEL_DIR}/=
  -ffile-prefix-map=${KERNEL_DIR}/=
  -Wall -Wextra -Wno-unused-parameter)

# The host build: same pointer size as the target, sanitizers on, and still
# freestanding so that the compiler does not swap our string routines for
# its built-ins (or for calls to themselves).
set(HOST32_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=undefined
  -fno-omit-frame-pointer)
set(KERNEL_HOST_FLAGS -m32 -ffreestanding -fno-builtin
  -fno-tree-loop-distribute-patterns -fno-exceptions -fno-rtti
  -fno-threadsafe-statics -O1 -g ${HOST32_SANITIZE} -DTOVRASK_HOST_TEST)
