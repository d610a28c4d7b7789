// A host-mode kernel that turns paging on and makes, at CPL 0, the stores whose rights CR0.WP decides,
// reporting on COM1 what each did: with WP clear, an int 0x80 whose frame goes on a read-only page; with
// WP set, a rep stosb through a read-only directory entry (its table entry writable), and one that
// starts on a writable page and runs on into a read-only one. Then it exits through the debug-exit port.
#define CODE 0x08
#define DATA 0x10
#define COM1 0x3F8
#define HIGH 0x400000
#define PDE_RO 0x1				// present, read-only
#define PTE_RW 0x3				// present, writable
#define TRAP_GATE 0x8F
#define CR0_PG 0x80000000
#define CR0_WP 0x10000

#include "flat_boot.inc"

	.text
	kernel_start CODE, DATA
	// Physical 0-4 MiB at 0, writable but for ro_page; and again at HIGH, under a read-only directory entry.
	xor %ecx, %ecx
1:	mov %ecx, %eax
	shl $12, %eax
	or $PTE_RW, %eax
	mov %eax, low_table(, %ecx, 4)
	mov %eax, high_table(, %ecx, 4)
	inc %ecx
	cmp $1024, %ecx
	jb 1b
	mov $ro_page, %ecx
	shr $12, %ecx
	andl $~2, low_table(, %ecx, 4)
	movl $low_table + PTE_RW, directory
	movl $high_table + PDE_RO, directory + 4 * (HIGH >> 22)
	mov $directory, %eax
	mov %eax, %cr3
	mov %cr0, %eax
	or $CR0_PG, %eax
	and $~CR0_WP, %eax
	mov %eax, %cr0
	idt_gate 0x80, h80, TRAP_GATE
	idt_gate 14, h_pf, TRAP_GATE
	lidt idt_desc
	cld

	// WP clear: ring 0 stores to a read-only page, the processor's frame among them.
	mov %esp, saved_esp
	mov $ro_page + 4096, %esp
	.globl s_int80
s_int80:
	int $0x80
	mov saved_esp, %esp
	mov $m_frame, %esi; call puts
	mov traps, %eax; call hex32
	call space
	mov ro_page + 4096 - 12, %eax; call hex32	// the EIP the frame holds
	call newline

	mov %cr0, %eax
	or $CR0_WP, %eax
	mov %eax, %cr0

	// WP set: the directory entry's R/W bit counts as the table entry's does.
	movl $2f, pf_resume
	mov $target + HIGH, %edi
	mov $0x10, %ecx
	mov $0xAA, %al
	rep stosb
2:	mov $m_directory, %esi; call puts
	call report_fault
	movzbl target, %eax; call hex32
	call newline

	// WP set: a string store from a writable page into a read-only one stops at the page's start.
	movl $0, pf_count
	movl $3f, pf_resume
	mov $ro_page - 0x80, %edi
	mov $0x100, %ecx
	mov $0xBB, %al
	rep stosb
3:	mov $m_into, %esi; call puts
	call report_fault
	movzbl ro_page - 1, %eax; call hex32
	call space
	movzbl ro_page, %eax; call hex32
	call newline

	mov $0x0F, %eax
	.globl exit_site
exit_site:
	out %eax, $0xF4
	jmp .

// The faults taken, CR2, the error code and ECX left, each followed by a space.
report_fault:
	mov pf_count, %eax; call hex32
	call space
	mov pf_cr2, %eax; call hex32
	call space
	mov pf_error, %eax; call hex32
	call space
	mov %ecx, %eax; call hex32
	call space
	ret

space:
	mov $' ', %al
	jmp putc
newline:
	mov $'\n', %al
	jmp putc

	.globl h80
h80:
	incl traps
	iret

// h_pf: what the fault was, then on past the string store that made it.
	.globl h_pf
h_pf:
	incl pf_count
	popl pf_error
	push %eax
	mov %cr2, %eax
	mov %eax, pf_cr2
	mov pf_resume, %eax
	mov %eax, 4(%esp)
	pop %eax
	iret

#include "serial.inc"

	.data
	flat_gdt
	idt_descriptor
m_frame:	.asciz "WP clear, a frame on a read-only page: "
m_directory:	.asciz "WP set, a read-only directory entry: "
m_into:		.asciz "WP set, on into a read-only page: "
	.align 4
	.globl traps
traps:		.long 0
pf_count:	.long 0
pf_cr2:		.long 0
pf_error:	.long 0
pf_resume:	.long 0
saved_esp:	.long 0

	.bss
	.align 4096
directory:	.space 4096
low_table:	.space 4096
high_table:	.space 4096
	.globl target
target:		.space 4096
		.space 4096			// writable, just below ro_page
	.globl ro_page
ro_page:	.space 4096
idt:		.space 256 * 8
	.space 4096
stack_top:
