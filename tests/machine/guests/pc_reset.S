// A multiboot kernel that resets the PC, the same on the machine and on QEMU (-no-reboot): a line on COM1,
// then -DVIA_KBC the keyboard controller's pulse once its input buffer is clear, -DVIA_PORT92 port 0x92's
// fast reset, -DVIA_CF9 the reset control register (-DVIA_CF9_SOFT: its soft reset). A PC that did not reset halts for good after it.
#define CODE 0x08
#define DATA 0x10
#define COM1 0x3F8

#include "flat_boot.inc"

	.text
	kernel_start CODE, DATA
	mov $m_resetting, %esi; call puts
#if defined(VIA_KBC)
1:	in $0x64, %al
	test $0x02, %al
	jnz 1b
	mov $0xFE, %al
	.globl resets; .type resets, @function
resets:	out %al, $0x64
#elif defined(VIA_PORT92)
	in $0x92, %al
	or $0x01, %al
	.globl resets; .type resets, @function
resets:	out %al, $0x92
#elif defined(VIA_CF9)
	mov $0xCF9, %dx
	mov $0x02, %al				// a hard reset asked for, not yet carried out
	out %al, %dx
	mov $0x06, %al
	.globl resets; .type resets, @function
resets:	out %al, %dx
#elif defined(VIA_CF9_SOFT)
	mov $0xCF9, %dx
	mov $0x04, %al				// the reset bit alone: a soft reset
	.globl resets; .type resets, @function
resets:	out %al, %dx
#endif
1:	hlt
	jmp 1b

#include "serial.inc"

	.data
	flat_gdt
m_resetting:	.asciz "resetting\n"

	.bss
	.align 16
	.space 4096
stack_top:
