// A host-mode kernel that turns paging on, with its low 4 MiB mapped at 0 and again at 4 MiB, and names
// to the machine only addresses of the alias, where the same physical bytes do not lie: a simulator
// text, and an IDT whose int 0x80 the machine delivers. Its code and stack stay where they are.
#define SIM_PRINT 0x0C3A0002
#define CODE 0x08
#define DATA 0x10
#define TRAP_GATE 0x8F
#define HIGH 0x400000
#define PTE 0x3				// present, writable

#include "flat_boot.inc"

	.text
	kernel_start CODE, DATA
	// Both tables map physical 0-4 MiB: one at 0, one at HIGH.
	xor %ecx, %ecx
2:	mov %ecx, %eax
	shl $12, %eax
	or $PTE, %eax
	mov %eax, low_table(, %ecx, 4)
	mov %eax, high_table(, %ecx, 4)
	inc %ecx
	cmp $1024, %ecx
	jb 2b
	movl $low_table + PTE, directory
	movl $high_table + PTE, directory + 4 * (HIGH >> 22)
	mov $directory, %eax
	mov %eax, %cr3
	mov %cr0, %eax
	or $0x80000000, %eax
	mov %eax, %cr0

	mov $SIM_PRINT, %ebx		// a text the machine reads through the tables
	mov $paged_text + HIGH, %ecx
	xor %eax, %eax
	xchg %ebx, %ebx
	idt_gate 0x80, h80, TRAP_GATE	// a gate, in an IDT the machine reads at its alias
	lidt idt_desc
	.globl s_int80
s_int80:
	int $0x80
	mov $source, %esi		// a string copy with paging on: the engine's
	mov $copied, %edi
	mov $16, %ecx
	rep movsb
	.globl done
done:
	jmp .

	.globl h80
h80:
	incl traps
	iret

	.data
	flat_gdt
idt_desc:
	.word 256 * 8 - 1
	.long idt + HIGH
paged_text: .asciz "read through the page tables"
source: .ascii "sixteen bytes..."
	.globl traps
traps:	.long 0

	.bss
	.align 4096
directory:	.space 4096
low_table:	.space 4096
high_table:	.space 4096
idt:		.space 256 * 8
	.globl copied
copied:		.space 16
	.space 4096
stack_top:
