// A host-mode kernel that tries instructions of later processors in turn (RDTSC, CR4, CMPXCHG8B, CMOV);
// #UD's handler resumes after the one that faulted, so each one's flag tells whether it ran.
#define CODE 0x08
#define DATA 0x10
#define TRAP_GATE 0x8F

#include "flat_boot.inc"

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
1:
	.globl done
done:
	jmp .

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

	.bss
	.align 8
idt:	.space 7 * 8
	.space 4096
stack_top:
