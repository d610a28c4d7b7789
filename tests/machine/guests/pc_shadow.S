// A host-mode kernel that finds where the processor holds an event for one instruction: a timer interrupt
// waiting in the 8259A when sti sets IF (taken after the next instruction), when sti is followed by mov ss
// (a shadow does not last past its one instruction), and single-step traps after popf sets TF, then after
// a mov ss and a pop ss in the trap's way. Each handler notes where it would return, as an offset from the
// case's label, and ring 0 sends them on COM1.
#define KCODE 0x08
#define KDATA 0x10
#define COM1 0x3F8
#define TF (1 << 8)

#include "flat_boot.inc"

	.text
	kernel_start KCODE, KDATA
	idt_gate 0x20, h_irq, 0x8E
	idt_gate 1, h_db, 0x8E
	lidt idt_desc
	pic_setup 0xFF				// every line masked until a case unmasks IRQ 0
	mov $0x34, %al; out %al, $0x43		// channel 0, mode 2, a tick every 1000 clocks
	mov $0xE8, %al; out %al, $0x40
	mov $0x03, %al; out %al, $0x40

	call irq_waits
	mov $case_sti, %esi
	sti
case_sti:
	inc %ebx
	inc %ecx
	nop

	call irq_waits
	mov $case_sti_ss, %esi
	mov %ss, %ax
	sti
	mov %ax, %ss
case_sti_ss:
	inc %ebx
	inc %ecx
	nop

	cli
	mov $case_popf, %esi
	pushf
	orl $TF, (%esp)
	popf
case_popf:
	inc %ebx
	inc %ecx
	nop

	mov $case_mov_ss, %esi
	mov %ss, %ax
	pushf
	orl $TF, (%esp)
	popf
	mov %ax, %ss
case_mov_ss:
	inc %ebx
	inc %ecx
	nop

	mov $case_pop_ss, %esi
	push %ss
	pushf
	orl $TF, (%esp)
	popf
	pop %ss
case_pop_ss:
	inc %ebx
	inc %ecx
	nop

	mov $seen, %esi
	mov $5, %ecx
1:	lodsl
	call hex32
	mov $' ', %al
	call putc
	loop 1b
	mov $'\n', %al
	call putc
	mov seen_at, %eax
	sub $seen, %eax
	out %eax, $0xF4
	jmp .

// irq_waits: interrupts off, IRQ 0 unmasked, back once its request waits in the master's IRR.
irq_waits:
	cli
	mov $0xFE, %al; out %al, $0x21
	mov $0x0A, %al; out %al, $0x20		// OCW3: read IRR
1:	in $0x20, %al
	test $1, %al
	jz 1b
	ret

// Where the frame's EIP lies from the case's label (ESI), appended to `seen`.
.macro note
	push %eax
	push %ebx
	mov 8(%esp), %eax
	sub %esi, %eax
	mov seen_at, %ebx
	mov %eax, (%ebx)
	addl $4, seen_at
	pop %ebx
	pop %eax
.endm

h_irq:
	note
	push %eax
	mov $0xFF, %al; out %al, $0x21		// masked again, and done with
	mov $0x20, %al; out %al, $0x20
	pop %eax
	iret

h_db:
	note
	andl $~TF, 8(%esp)			// one trap a case
	iret

#include "serial.inc"

	.data
	flat_gdt
	idt_descriptor
seen_at: .long seen
seen:	.long 0, 0, 0, 0, 0

	.bss
	.align 8
idt:	.space 256 * 8
	.space 4096
stack_top:
