/* Tiny multiboot guests for the QEMU backend's tests; the variant is chosen
   with -DTINY_PRINT, -DTINY_LOOP, -DTINY_RETURN, -DTINY_TRIPLE or
   -DTINY_SWEEP=N. */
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
#elif defined(TINY_RETURN)
        pushl $0                        /* envp */
        pushl $tiny_argv
        pushl $1                        /* argc */
        pushl %ebx                      /* multiboot information */
        call test_main
        add $16, %esp
        mov %eax, %ecx                  /* its result, through op 6 */
        mov $0x0C3A0006, %ebx
        xchg %ebx, %ebx
        jmp .

        .globl test_main
test_main:
        mov $-3, %eax
        ret
#elif defined(TINY_SWEEP)
        /* A simulator call that only a sweep from hidden_site sees: every
           other decoding reaches `mov $imm32, %eax` whole and takes the
           call's bytes for its immediate. Before it, N function symbols
           inside two-byte nops, each reaching to the section's end: their
           sweeps (from odd bytes, which no other sweep starts at) spend the
           section's budget on the extra work when N is 8, and hidden_site's
           sweep, later and longer than what is left, is not made. */
        .rept 16
        nop                             /* whatever the header decoded as, in step again */
        .endr
spenders:
        .rept 64
        .byte 0x66, 0x90                /* xchg %ax, %ax */
        .endr
        .byte 0xB8                      /* mov $imm32, %eax ... */
        .globl hidden_site
hidden_site:
        .byte 0x87, 0xDB, 0x90, 0x90    /* ... or, from here, xchg %ebx, %ebx */
        .rept 400
        nop
        .endr
        jmp .
        .irp k, 1, 3, 5, 7, 9, 11, 13, 15
        .if \k < 2 * TINY_SWEEP
        .globl spender_\k
        .type spender_\k, @function
        .set spender_\k, spenders + \k
        .size spender_\k, 0x10000
        .endif
        .endr
#elif defined(TINY_TRIPLE)
        lidt empty_idt                  /* no gates at all: int3 resets */
        int3
        jmp .
#endif

        .data
tiny_argv:
        .long tiny_name, 0
tiny_name:
        .asciz "tiny"
hello:  .asciz "hello from the tiny guest"
empty_idt:
        .word 0
        .long 0
