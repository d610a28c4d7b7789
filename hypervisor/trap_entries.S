// One entry per vector, made from one list, all reaching hv_trap with a trap_frame; and the iret into the guest.
#include "layout.h"

// Intel SDM vol. 3, 6.13: the exceptions for which the processor pushes an error code.
.macro trap_entry vector
	.globl trap_entry_\vector
	.type trap_entry_\vector, @function
trap_entry_\vector:
	.if (\vector == 8) || (\vector >= 10 && \vector <= 14) || (\vector == 17) || (\vector == 21) || (\vector == 29) || (\vector == 30)
	.else
	pushl $0
	.endif
	pushl $\vector
	jmp trap_common
	.size trap_entry_\vector, . - trap_entry_\vector
	.section .rodata.trap_entries, "a"
	.long \vector, trap_entry_\vector
	.text
.endm

	.section .rodata.trap_entries, "a"
	.globl trap_entries
	.type trap_entries, @object
trap_entries:
	.text
	// The exceptions, the remapped 8259A lines, the hypercall gate.
	.irp v, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
	trap_entry \v
	.endr
	.irp v, 32,33,34,35,36,37,38,39,40,41,42,43,44,45,46,47
	trap_entry \v
	.endr
	trap_entry 222
	.section .rodata.trap_entries, "a"
	.globl trap_entries_end
trap_entries_end:
	.text

	.type trap_common, @function
// Builds the rest of the trap_frame (trap_frame.h), in its field order from the top of the stack.
trap_common:
	pushl %ds
	pushl %es
	pushl %fs
	pushl %gs
	pushal
	movl $HV_KERNEL_DS, %eax
	movl %eax, %ds
	movl %eax, %es
	movl %eax, %fs
	movl %eax, %gs
	cld
	pushl %esp
	call hv_trap
	addl $4, %esp
	popal
	popl %gs
	popl %fs
	popl %es
	popl %ds
	addl $8, %esp				// vector and error code
	iret
	.size trap_common, . - trap_common

	.globl enter_guest
	.type enter_guest, @function
// enter_guest(const guest_entry*): the entry registers (guest_entry.h), then
// iret to CPL 3 with the user selectors. Never returns.
enter_guest:
	movl 4(%esp), %esi
	movl $HV_USER_DS, %eax
	movl %eax, %ds
	movl %eax, %es
	movl %eax, %fs
	movl %eax, %gs
	pushl $HV_USER_DS			// SS
	pushl %ss:16(%esi)			// ESP
	pushl %ss:20(%esi)			// EFLAGS
	pushl $HV_USER_CS			// CS
	pushl %ss:12(%esi)			// EIP
	movl %ss:0(%esi), %eax
	movl %ss:4(%esi), %ebx
	movl %ss:8(%esi), %ecx
	xorl %edx, %edx
	xorl %esi, %esi
	xorl %edi, %edi
	xorl %ebp, %ebp
	iret
	.size enter_guest, . - enter_guest
