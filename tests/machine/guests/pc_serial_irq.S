// A multiboot kernel that sends a line on COM1 by interrupt, the same on the machine and on QEMU: each
// THR-empty interrupt on IRQ 4 takes the next byte, and the one after the last turns them off; then the
// number of interrupts, polled out, and an exit through the debug-exit port with it.
#define CODE 0x08
#define DATA 0x10
#define INTERRUPT_GATE 0x8E
#define COM1 0x3F8

#include "flat_boot.inc"

	.text
	kernel_start CODE, DATA

	pic_setup 0xEF				// only IRQ 4 unmasked
	idt_gate 0x24, irq4, INTERRUPT_GATE
	lidt idt_desc

	mov $COM1 + 3, %dx; mov $0x03, %al; out %al, %dx	// LCR: 8 bits, no parity, 1 stop
	mov $COM1 + 4, %dx; mov $0x0B, %al; out %al, %dx	// MCR: DTR, RTS, OUT2 (a PC's gate of the IRQ)
	mov $COM1 + 1, %dx; mov $0x02, %al; out %al, %dx	// IER: THR empty, pending at once
	sti
1:	hlt
	cmpb $0, done
	je 1b
	cli
	mov $m_count, %esi; call puts
	mov interrupts, %eax; call hex32
	mov $'\n', %al; call putc
	mov interrupts, %eax
	out %eax, $0xF4
	jmp .

	.globl irq4
irq4:
	push %eax
	push %edx
	push %esi
	incl interrupts
	mov $COM1 + 2, %dx; in %dx, %al			// IIR: the source, which the read takes away
	and $0x0F, %al
	cmp $0x02, %al
	jne 2f
	mov next, %esi
	movb (%esi), %al
	test %al, %al
	jz 1f
	incl next
	mov $COM1, %dx; out %al, %dx
	jmp 2f
1:	mov $COM1 + 1, %dx; xor %al, %al; out %al, %dx	// all sent: IER off
	movb $1, done
2:	mov $0x20, %al; out %al, $0x20
	pop %esi
	pop %edx
	pop %eax
	iret

#include "serial.inc"

	.data
	flat_gdt
	idt_descriptor
next:		.long m_line
m_line:		.asciz "sent by interrupt\n"
m_count:	.asciz "interrupts "
done:		.byte 0

	.bss
	.align 8
idt:	.space 256 * 8
interrupts:	.long 0
	.space 4096
stack_top:
