/* Tiny multiboot guests for the QEMU backend's tests; the variant is chosen
   with -DTINY_PRINT, -DTINY_LOOP or -DTINY_TRIPLE. */
        .section .multiboot, "a"
        .align 4
        .long 0x1BADB002, 0, -0x1BADB002

        .text
        .globl _start
_start:
#if defined(TINY_PRINT)
        mov %ebx, %esi                  /* multiboot information */
        mov $0x0C3A0002, %ebx
        mov $hello, %ecx
        xor %eax, %eax
        .globl site_print
site_print:
        xchg %ebx, %ebx

        xor %ecx, %ecx                  /* the command line, if any */
        testl $4, (%esi)
        jz 1f
        mov 16(%esi), %ecx
1:      mov $0x0C3A0008, %ebx
        xor %eax, %eax
        xchg %ebx, %ebx

        mov $0x0C3A0005, %ebx           /* two arguments */
        mov $0x11111111, %ecx
        mov $0x22222222, %edx
        xor %eax, %eax
        xchg %ebx, %ebx

        mov $0x0C3A0001, %ebx           /* a result, passed on by op 6 */
        xor %eax, %eax
        xchg %ebx, %ebx
        mov %eax, %ecx
        mov $0x0C3A0006, %ebx
        xchg %ebx, %ebx

        mov $0x12345678, %ebx           /* an xchg that is no simulator call */
        xchg %ebx, %ebx

        movl $0x1F691F48, 0xB8000       /* "Hi" in white on blue */
        .globl site_spin
site_spin:
        jmp .
#elif defined(TINY_LOOP)
        xor %eax, %eax
        .globl busy_loop
busy_loop:
        inc %eax
        jmp busy_loop
#elif defined(TINY_TRIPLE)
        lidt empty_idt                  /* no gates at all: int3 resets */
        int3
        jmp .
#endif

        .data
hello:  .asciz "hello from the tiny guest"
empty_idt:
        .word 0
        .long 0
