// A kernel with PAE paging: its first 4 MiB identity-mapped by two 2 MiB pages, one data page seen
// through a writable and a read-only 4 KiB alias, physical 2-4 MiB again through a 2 MiB page at
// 0x40200000, its IDT named at an alias in a third directory. It writes through one mapping and reads
// through another, copies a string between aliases, takes page faults (a store to the read-only alias,
// a read where nothing is mapped), a software interrupt and a timer tick woken from hlt, and reports the
// accessed and dirty bits the processor set; all on COM1, then the debug-exit port.
#define CODE 0x08
#define DATA 0x10
#define COM1 0x3F8
#define INTERRUPT_GATE 0x8E
#define TRAP_GATE 0x8F
#define LARGE 0x83			// present, writable, 2 MiB
#define PTE 0x3				// present, writable
#define PTE_RO 0x1			// present, read-only
#define ALIAS 0x40000000		// the 4 KiB aliases: writable, read-only, nothing
#define WINDOW 0x40200000		// physical 2-4 MiB
#define IDT_ALIAS 0xC0000000		// physical 0-2 MiB
#define SCRATCH 0x300000		// physical, seen through the window

#include "flat_boot.inc"

// The text at `msg`, EAX in hex, a new line.
.macro report msg
	mov $\msg, %esi
	call puts
	call hex32
	call end_line
.endm

	.text
	kernel_start CODE, DATA
	mov $COM1 + 3, %dx; mov $0x03, %al; out %al, %dx	// LCR: 8 bits, no parity, 1 stop
	movl $low_directory + 1, pdpt
	movl $alias_directory + 1, pdpt + 8
	movl $idt_directory + 1, pdpt + 24
	movl $0x000000 + LARGE, low_directory
	movl $0x200000 + LARGE, low_directory + 8
	movl $alias_table + PTE, alias_directory
	movl $0x200000 + LARGE, alias_directory + 8
	movl $data_page + PTE, alias_table
	movl $data_page + PTE_RO, alias_table + 8
	movl $0x000000 + LARGE, idt_directory
	mov %cr4, %eax
	or $0x20, %eax						// PAE
	mov %eax, %cr4
	mov $pdpt, %eax
	mov %eax, %cr3
	mov %cr0, %eax
	or $0x80010000, %eax					// PG and WP
	mov %eax, %cr0

	idt_gate 14, page_fault, INTERRUPT_GATE
	idt_gate 0x20, irq0, INTERRUPT_GATE
	idt_gate 0x80, int80, TRAP_GATE
	lidt idt_desc

	movl $0x11223344, ALIAS
	mov ALIAS + 0x1000, %eax
	report m_alias
	movl $0xCAFEF00D, WINDOW + SCRATCH - 0x200000
	mov SCRATCH, %eax
	report m_window
	mov $ALIAS, %esi					// a string copy between two mappings
	mov $WINDOW + SCRATCH - 0x200000 + 0x10, %edi
	mov $4, %ecx
	rep movsb
	mov SCRATCH + 0x10, %eax
	report m_copy
	mov alias_table, %eax					// A and D: set by the store
	and $0x60, %eax
	report m_dirty
	mov alias_table + 8, %eax				// A only: read through
	and $0x60, %eax
	report m_read
	mov alias_directory + 8, %eax				// the 2 MiB page: A and D, with PS
	and $0xE0, %eax
	report m_large

	movl $10, skip
	movl $0, ALIAS + 0x1004					// #PF: the read-only alias (10 bytes)
	movl $5, skip
	mov ALIAS + 0x2000, %eax				// #PF: nothing mapped (5 bytes)
	int $0x80
	mov traps, %eax
	report m_int

	mov $0x34, %al; out %al, $0x43				// channel 0, mode 2, 1193 counts (1 kHz)
	mov $0xA9, %al; out %al, $0x40
	mov $0x04, %al; out %al, $0x40
	pic_setup 0xFE
	sti
	hlt
	cli
	mov ticks, %eax
	report m_tick
	.globl done
done:
	mov $0x31, %eax
	out %eax, $0xF4
	jmp .

// CR2 and the error code, then past the faulting instruction (`skip` bytes).
page_fault:
	push %eax
	mov $m_fault, %esi
	call puts
	mov %cr2, %eax
	call hex32
	mov $' ', %al; call putc
	mov 4(%esp), %eax
	call hex32
	call end_line
	mov skip, %eax
	add %eax, 8(%esp)
	pop %eax
	add $4, %esp
	iret

int80:
	incl traps
	iret

irq0:
	push %eax
	incl ticks
	mov $0x20, %al
	out %al, $0x20
	pop %eax
	iret

end_line:
	mov $'\n', %al
	jmp putc

#include "serial.inc"

	.data
	flat_gdt
idt_desc:
	.word 256 * 8 - 1
	.long idt + IDT_ALIAS
m_alias:	.asciz "stored at the writable alias, read at the read-only one: "
m_window:	.asciz "stored through the 2 MiB page, read where it lies: "
m_copy:		.asciz "copied from the alias through the 2 MiB page: "
m_dirty:	.asciz "A and D of the page stored to: "
m_read:		.asciz "A and D of the page read: "
m_large:	.asciz "A, D and PS of the 2 MiB page: "
m_fault:	.asciz "page fault: "
m_int:		.asciz "int 0x80 through the IDT's alias: "
m_tick:		.asciz "ticks: "
skip:		.long 0
traps:		.long 0
ticks:		.long 0

	.bss
	.align 4096
pdpt:		.space 4096
low_directory:	.space 4096
alias_directory: .space 4096
idt_directory:	.space 4096
alias_table:	.space 4096
data_page:	.space 4096
idt:		.space 256 * 8
	.space 4096
stack_top:
