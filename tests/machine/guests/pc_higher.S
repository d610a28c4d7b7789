// A higher-half kernel that drops its low identity map and then uses the low MiB and the top of the
// address space as its own: page faults at 0x1000 and at 0xFFFFFFF0 reported with CR2 and the error code,
// code at linear 0xF0200 and 0xFFFF0 (on other physical pages) called, its stack in the top 4 MiB while
// a timer interrupt wakes it from hlt. It reports on COM1 and exits through the debug-exit port.
#define CODE 0x08
#define DATA 0x10
#define COM1 0x3F8
#define HIGH 0xC0000000
#define INTERRUPT_GATE 0x8E
#define LARGE 0x83			// present, writable, 4 MiB
#define PTE 0x3				// present, writable
#define REMAP 0x400000			// where the low 4 MiB lie once remapped

#include "flat_boot.inc"

	.section .boot, "ax"
	multiboot_header
	.globl kernel_entry
kernel_entry:
	cli
	movl $LARGE, directory - HIGH				// physical 0-4 MiB at 0 and at HIGH
	movl $LARGE, directory - HIGH + 4 * (HIGH >> 22)
	mov %cr4, %eax
	or $0x10, %eax						// PSE
	mov %eax, %cr4
	mov $directory - HIGH, %eax
	mov %eax, %cr3
	mov %cr0, %eax
	or $0x80010000, %eax					// PG and WP
	mov %eax, %cr0
	mov $high_entry, %eax
	jmp *%eax

	.text
high_entry:
	mov $stack_top, %esp
	load_segments gdt_desc, CODE, DATA
	movl $0, directory					// no identity map any more
	mov %cr3, %eax
	mov %eax, %cr3
	idt_gate 14, page_fault, INTERRUPT_GATE
	idt_gate 0x20, irq0, INTERRUPT_GATE
	lidt idt_desc
	mov $COM1 + 3, %dx; mov $0x03, %al; out %al, %dx	// LCR: 8 bits, no parity, 1 stop

	mov $m_fault_low, %esi; call puts
	mov 0x1000, %eax					// #PF: nothing at 0x1000 (5 bytes, skipped)
	mov $m_fault_top, %esi; call puts
	mov 0xFFFFFFF0, %eax					// #PF: nor at the top

	// The low 4 MiB again, from physical REMAP; the top 4 MiB through a table with one page, the last but one.
	movl $REMAP + LARGE, directory
	movl $top_table - HIGH + PTE, directory + 4 * 1023
	movl $top_page - HIGH + PTE, top_table + 4 * 1022
	mov %cr3, %eax
	mov %eax, %cr3
	mov $spot_f0200, %esi					// two routines copied to linear 0xF0200 and 0xFFFF0
	mov $0xF0200, %edi
	mov $spot_ffff0 - spot_f0200, %ecx
	rep movsb
	mov $spot_ffff0, %esi
	mov $0xFFFF0, %edi
	mov $spot_end - spot_ffff0, %ecx
	rep movsb
	mov $m_called, %esi; call puts
	xor %eax, %eax
	mov $0xF0200, %ebx
	call *%ebx
	mov $0xFFFF0, %ebx
	call *%ebx
	call hex32						// 00000011: both ran
	call end_line

	// The stack in the top 4 MiB: the interrupt's frame is pushed there.
	mov $0xFFFFF000, %esp
	mov $m_tick, %esi; call puts
	mov $0x34, %al; out %al, $0x43				// channel 0, mode 2, 1193 counts (1 kHz)
	mov $0xA9, %al; out %al, $0x40
	mov $0x04, %al; out %al, $0x40
	pic_setup 0xFE
	sti
	hlt
	cli
	mov ticks, %eax
	call hex32
	mov $' ', %al; call putc
	mov irq_esp, %eax					// the handler's ESP: below 0xFFFFF000 by the frame
	call hex32
	call end_line
	mov $stack_top, %esp
	.globl done
done:
	mov $0x31, %eax
	out %eax, $0xF4
	jmp .

// CR2 and the error code, then past the faulting 5-byte load.
page_fault:
	push %eax
	mov %cr2, %eax
	call hex32
	mov $' ', %al; call putc
	mov 4(%esp), %eax
	call hex32
	call end_line
	pop %eax
	addl $5, 4(%esp)
	add $4, %esp
	iret

irq0:
	push %eax
	incl ticks
	lea 4(%esp), %eax
	mov %eax, irq_esp
	mov $0x20, %al
	out %al, $0x20
	pop %eax
	iret

end_line:
	mov $'\n', %al
	jmp putc

spot_f0200:
	or $0x01, %eax
	ret
spot_ffff0:
	or $0x10, %eax
	ret
spot_end:

#include "serial.inc"

	.data
	flat_gdt
idt_desc:
	.word 256 * 8 - 1
	.long idt
m_fault_low:	.asciz "fault below 1 MiB: "
m_fault_top:	.asciz "fault at the top: "
m_called:	.asciz "code at 0xF0200 and 0xFFFF0: "
m_tick:		.asciz "ticks, ESP in the handler: "
ticks:		.long 0
irq_esp:	.long 0

	.bss
	.align 4096
directory:	.space 4096
top_table:	.space 4096
top_page:	.space 4096
idt:		.space 256 * 8
	.space 4096
stack_top:
