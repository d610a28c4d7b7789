// The double-fault handler: report on the simulator log and the screen, stop.
#include "boot/layout.h"
#include "output/sim.h"

	.section .text.boot.0, "ax"
	.globl double_fault_handler
	.type double_fault_handler, @function
// Reached only through IDT gate 8. The interrupted code's segment registers
// and stack are not trusted: the handler loads its own. It never returns
// and never pops the error code.
double_fault_handler:
	cli
	movl $double_fault_log_text, %ecx
	movl $SIM_OP_PRINT, %ebx
	xchgl %ebx, %ebx			// the simulator's magic instruction
	movw $SEL_KERNEL_DATA, %ax
	movw %ax, %ds
	movw %ax, %es
	movw %ax, %fs
	movw %ax, %gs
	movw %ax, %ss
	movl $(boot_stack + BOOT_STACK_SIZE - DOUBLE_FAULT_STACK_DEPTH), %esp
	pushl $double_fault_screen_text
	call fatal_paint
1:	jmp 1b
	.size double_fault_handler, . - double_fault_handler
