// A multiboot kernel for the PC's devices, the same on the machine and on QEMU: channel 2 polled through
// port 0x61, a latched count, COM1 in loopback and out, then IRQ 0 ticks waited for in hlt and an exit
// through the debug-exit port with the number of ticks. Variants: -DPIT_CONTROL=0x34 (channel 0 mode 2)
// or 0x36 (mode 3), -DPIT_COUNT, -DNO_EOI (the handler never acknowledges), -DWANT_TICKS, -DSTI_HLT (one
// tick already waiting when `sti; hlt` runs), -DBUSY_WAIT (the ticks waited for without hlt).
#define CODE 0x08
#define DATA 0x10
#define INTERRUPT_GATE 0x8E
#define COM1 0x3F8

#ifndef PIT_CONTROL
#define PIT_CONTROL 0x34
#endif
#ifndef PIT_COUNT
#define PIT_COUNT 11932			// 100 Hz
#endif
#ifndef WANT_TICKS
#define WANT_TICKS 5
#endif

#include "flat_boot.inc"

	.text
	kernel_start CODE, DATA

	// COM1: 115200 8N1, FIFOs on, as drivers set it up.
	mov $COM1 + 1, %dx; xor %al, %al; out %al, %dx		// IER: no interrupts
	mov $COM1 + 3, %dx; mov $0x80, %al; out %al, %dx	// LCR: DLAB
	mov $COM1 + 0, %dx; mov $1, %al; out %al, %dx		// DLL
	mov $COM1 + 1, %dx; xor %al, %al; out %al, %dx		// DLM
	mov $COM1 + 3, %dx; mov $0x03, %al; out %al, %dx	// LCR: 8 bits, no parity, 1 stop
	mov $COM1 + 2, %dx; mov $0xC7, %al; out %al, %dx	// FCR
	mov $COM1 + 7, %dx; mov $0x5A, %al; out %al, %dx	// scratch
	in %dx, %al
	cmp $0x5A, %al
	jne 1f
	mov $m_scratch, %esi; call puts
1:	// Loopback: a byte sent comes back in RBR.
	mov $COM1 + 4, %dx; mov $0x1E, %al; out %al, %dx
	mov $COM1, %dx; mov $0xAE, %al; out %al, %dx
	in %dx, %al
	mov %al, %bl
	mov $COM1 + 4, %dx; mov $0x0F, %al; out %al, %dx	// MCR: normal operation
	cmp $0xAE, %bl
	jne 1f
	mov $m_loopback, %esi; call puts
1:
	// Channel 2, mode 0, through port 0x61: OUT2 low once the count is
	// written, high when it has run out.
	in $0x61, %al; and $0xFC, %al; or $0x01, %al; out %al, $0x61
	mov $0xB0, %al; out %al, $0x43
	mov $0xA9, %al; out %al, $0x42			// 1193: 1 ms
	mov $0x04, %al; out %al, $0x42
	in $0x61, %al
	test $0x20, %al
	jnz 1f
	mov $m_out2_low, %esi; call puts
1:	in $0x61, %al
	test $0x20, %al
	jz 1b
	mov $m_out2_high, %esi; call puts

	// Channel 0 for IRQ 0, then a latched count within its range.
	mov $PIT_CONTROL, %al; out %al, $0x43
	mov $(PIT_COUNT & 0xFF), %al; out %al, $0x40
	mov $(PIT_COUNT >> 8), %al; out %al, $0x40
	xor %al, %al; out %al, $0x43			// latch channel 0
	in $0x40, %al; mov %al, %cl
	in $0x40, %al; mov %al, %ch
	movzwl %cx, %ecx
	test %ecx, %ecx
	jz 1f
	cmp $PIT_COUNT, %ecx
	ja 1f
	mov $m_latch, %esi; call puts
1:
	pic_setup 0xFE				// only IRQ 0 unmasked

	idt_gate 0x20, irq0, INTERRUPT_GATE
	lidt idt_desc

#ifdef STI_HLT
	// Channel 0 once (mode 0), run out while interrupts are off: IRQ 0
	// waits. sti holds it off for one more instruction, the hlt it then
	// wakes: one tick. Taken before hlt, nothing would ever wake it.
	mov $0x30, %al; out %al, $0x43
	mov $100, %al; out %al, $0x40
	xor %al, %al; out %al, $0x40
	mov $200000, %ecx
1:	loop 1b
	sti
	hlt
#elif defined(BUSY_WAIT)
	// Ticks waited for in a loop of plain instructions: each taken between
	// two of them, wherever the engine's blocks end.
	sti
	.globl wait_ticks
wait_ticks:
	inc %ecx; inc %edx; inc %esi; inc %edi; xor %edx, %ecx
	cmpl $WANT_TICKS, ticks
	jb wait_ticks
#else
	sti
	.globl wait_ticks
wait_ticks:
	hlt
	cmpl $WANT_TICKS, ticks
	jb wait_ticks
#endif
	cli
	mov $m_ticks, %esi; call puts
	mov ticks, %eax
	add $'0', %al
	call putc
	mov $'\n', %al
	call putc
	mov ticks, %eax
	or $0x20, %eax
	.globl exit_site
exit_site:
	out %eax, $0xF4
	jmp .

	.globl irq0
irq0:
	push %eax
	incl ticks
#ifndef NO_EOI
	mov $0x20, %al
	out %al, $0x20
#endif
	pop %eax
	iret

#include "serial.inc"

	.data
	flat_gdt
	idt_descriptor
m_scratch:	.asciz "scratch ok\n"
m_loopback:	.asciz "loopback ok\n"
m_out2_low:	.asciz "out2 low\n"
m_out2_high:	.asciz "out2 high\n"
m_latch:	.asciz "latch ok\n"
m_ticks:	.asciz "ticks "

	.bss
	.align 8
idt:	.space 256 * 8
ticks:	.long 0
	.space 4096
stack_top:
