// A multiboot kernel that puts the 8259A through its commands with real interrupts, the same on the
// machine and on QEMU: IRQ 4 (COM1's THR empty) in service and IRQ 0 (the timer, once, in mode 0)
// nested above it, ISR read through an OCW3 without RR, a specific EOI for the lower line, then
// automatic-EOI mode and an IRQ 4 enabled with IF already set, whose handler touches COM1 again. What it
// read goes out on COM1 at the end.
#define CODE 0x08
#define DATA 0x10
#define INTERRUPT_GATE 0x8E
#define COM1 0x3F8
#define OCW3_READ_IRR 0x0A
#define OCW3_READ_ISR 0x0B

#include "flat_boot.inc"

// AL noted as the value read from `port`.
.macro note_in port
	mov $\port, %dx
	in %dx, %al
	call note
.endm

	.text
	kernel_start CODE, DATA
	mov $0x30, %al; out %al, $0x43		// the firmware's tick stops: channel 0 in mode 0, the longest count
	mov $0xFF, %al; out %al, $0x40; out %al, $0x40
	pic_setup 0xFF
	idt_gate 0x20, irq0, INTERRUPT_GATE
	idt_gate 0x24, irq4, INTERRUPT_GATE
	lidt idt_desc
	mov $COM1 + 3, %dx; mov $0x03, %al; out %al, %dx	// LCR: 8 bits, no parity, 1 stop

	mov $m_irr, %eax; call note_line
	mov $COM1 + 1, %dx; mov $0x02, %al; out %al, %dx	// IER: THR empty, an edge on masked IRQ 4
	mov $OCW3_READ_IRR, %al; out %al, $0x20
	note_in 0x20				// IRR holds it though masked
	note_in 0x21

	mov $m_nested, %eax; call note_line
	movl $1, phase
	mov $0xEE, %al; out %al, $0x21		// IRQ 0 and 4 unmasked
	sti
	mov $1000000, %ecx
1:	cmpb $0, seen4
	loope 1b
	cli
	mov $m_ocw3, %eax; call note_line
	mov $0x48, %al; out %al, $0x20		// OCW3 without RR: special mask off
	note_in 0x20				// still ISR
	mov $m_eoi, %eax; call note_line
	mov $0x64, %al; out %al, $0x20		// specific EOI for line 4, the lower of the two in service
	note_in 0x20
	mov $0x20, %al; out %al, $0x20		// non-specific EOI: line 0
	note_in 0x20
	mov $COM1 + 1, %dx; xor %al, %al; out %al, %dx

	mov $m_aeoi, %eax; call note_line
	movl $2, phase
	movl $0, interrupts4
	mov $0x11, %al; out %al, $0x20		// the master again, now with automatic EOI
	mov $0x20, %al; out %al, $0x21
	mov $0x04, %al; out %al, $0x21
	mov $0x03, %al; out %al, $0x21
	mov $0xEF, %al; out %al, $0x21		// only IRQ 4
	mov $OCW3_READ_ISR, %al; out %al, $0x20
	sti
	mov $COM1 + 1, %dx; mov $0x02, %al; out %al, %dx	// THR empty, with IF set: taken at once
	mov $2000, %ecx				// no port touched while waiting
1:	loop 1b
	cli
	mov interrupts4, %eax
	call note

	mov $COM1 + 1, %dx; xor %al, %al; out %al, %dx
	mov $'\n', %al
	call keep
	xor %al, %al
	call keep
	mov $notes, %esi
	call puts
	mov $0x25, %eax
	out %eax, $0xF4
	jmp .

// irq0: ISR seen from above line 4; no EOI.
	.globl irq0
irq0:
	push %eax
	push %edx
	note_in 0x20
	movb $1, seen0
	pop %edx
	pop %eax
	iret

// irq4: in phase 1 ISR, then the timer's one tick waited for in hlt, ISR again; no EOI.
// In phase 2 (automatic EOI) counted, ISR noted the first time, LSR read and the scratch register
// written while THR empty is still pending: no new edge.
	.globl irq4
irq4:
	push %eax
	push %ecx
	push %edx
	incl interrupts4
	cmpl $2, phase
	je 2f
	mov $OCW3_READ_ISR, %al; out %al, $0x20
	note_in 0x20
	mov $0x30, %al; out %al, $0x43		// channel 0, mode 0: one edge, 128 clocks on
	mov $0x80, %al; out %al, $0x40
	xor %al, %al; out %al, $0x40
1:	sti					// the tick waited for in hlt, whatever the host's speed
	hlt
	cli
	cmpb $0, seen0
	je 1b
	note_in 0x20
	movb $1, seen4
	jmp 3f
2:	cmpl $1, interrupts4
	jne 1f
	note_in 0x20
1:	mov $COM1 + 5, %dx; in %dx, %al
	mov $COM1 + 7, %dx; out %al, %dx	// the scratch register
3:	pop %edx
	pop %ecx
	pop %eax
	iret

#include "pc_notes.inc"
#include "serial.inc"

	.data
	flat_gdt
	idt_descriptor
notes_end:	.long notes
phase:		.long 0
interrupts4:	.long 0
seen0:		.byte 0
seen4:		.byte 0
m_irr:		.asciz "irr"
m_nested:	.asciz "isr nested"
m_ocw3:		.asciz "ocw3 without rr"
m_eoi:		.asciz "specific eoi"
m_aeoi:		.asciz "automatic eoi"

	.bss
	.align 8
idt:	.space 256 * 8
notes:	.space 4096
	.space 4096
stack_top:
