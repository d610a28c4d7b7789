// A host-mode kernel that tries instructions of later processors in turn (RDTSC, CR4, CMPXCHG8B, CMOV);
// #UD's handler resumes after the one that faulted, so each one's flag tells whether it ran, and COM1
// tells them all ("rdtsc 1", ...) before the kernel stops at done.
#define CODE 0x08
#define DATA 0x10
#define TRAP_GATE 0x8F
#define COM1 0x3F8

#include "flat_boot.inc"

// The text at `name`, then the flag's 0 or 1 and a line end.
.macro report name, flag
	mov $\name, %esi; call puts
	mov \flag, %eax; add $'0', %al; call putc
	mov $'\n', %al; call putc
.endm

	.text
	kernel_start CODE, DATA
	idt_gate 6, ud_handler, TRAP_GATE
	lidt idt_desc

	movl $1f, resume_at
	rdtsc
	movl $1, ran_rdtsc
1:	movl $1f, resume_at
	mov %cr4, %eax
	movl $1, ran_cr4
1:	movl $1f, resume_at
	mov $pair, %esi
	cmpxchg8b (%esi)
	movl $1, ran_cmpxchg8b
1:	movl $1f, resume_at
	cmove %eax, %ebx
	movl $1, ran_cmov
1:	report m_rdtsc, ran_rdtsc
	report m_cr4, ran_cr4
	report m_cmpxchg8b, ran_cmpxchg8b
	report m_cmov, ran_cmov
	.globl done
done:
	jmp .

#include "serial.inc"

ud_handler:
	push %eax
	mov resume_at, %eax
	mov %eax, 4(%esp)		// the saved EIP
	pop %eax
	iret

	.data
	flat_gdt
idt_desc:
	.word 7 * 8 - 1
	.long idt
pair:	.quad 0
resume_at: .long 0
	.globl ran_rdtsc, ran_cr4, ran_cmpxchg8b, ran_cmov
ran_rdtsc: .long 0
ran_cr4: .long 0
ran_cmpxchg8b: .long 0
ran_cmov: .long 0
m_rdtsc: .asciz "rdtsc "
m_cr4: .asciz "cr4 "
m_cmpxchg8b: .asciz "cmpxchg8b "
m_cmov: .asciz "cmov "

	.bss
	.align 8
idt:	.space 7 * 8
	.space 4096
stack_top:
