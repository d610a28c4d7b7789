// A host-mode kernel whose ring 3 raises interrupts into rings 1 and 2 and into faults on the way there:
// a trap gate to ring 1 and an interrupt gate to ring 2 (each on its stack from the TSS), a 16-bit gate
// to ring 1 (a frame of words), SS1 in the TSS null, of the wrong RPL or DPL, code, not present or past
// the GDT (#TS or #SS with the selector), a gate and a code segment not present (#NP), a #GP whose
// delivery meets a bad SS1 (#DF), and a TSS too short for SS1:ESP1 (#TS with the TSS's selector). Every
// handler appends what it saw to one record, which ring 0 sends on COM1 at the end.
#define KCODE 0x08
#define KDATA 0x10
#define UCODE 0x1B
#define UDATA 0x23
#define TSS_SEL 0x28
#define R1CODE 0x30
#define R1DATA 0x39
#define R2CODE 0x40
#define R2DATA 0x4A
#define ABSENT_DATA 0x50
#define R1CODE16 0x58				// ring 1 code whose base is the 16-bit gate's handler
#define SHORT_TSS 0x60				// the same TSS, with a limit that ends after SS0
#define ABSENT_CODE 0x68
#define COM1 0x3F8

#include "flat_boot.inc"
#include "record_dump.inc"

	.text
	multiboot_header

	.globl kernel_entry
kernel_entry:
	cli
	mov $kstack_top, %esp
	mov $0xFF, %al				// every IRQ masked
	out %al, $0x21
	out %al, $0xA1
	mov $tss, %eax				// both TSS descriptors' base
	mov %ax, gdt + TSS_SEL + 2
	mov %ax, gdt + SHORT_TSS + 2
	shr $16, %eax
	mov %al, gdt + TSS_SEL + 4
	mov %al, gdt + SHORT_TSS + 4
	mov %ah, gdt + TSS_SEL + 7
	mov %ah, gdt + SHORT_TSS + 7
	mov $h16, %eax				// the 16-bit gate's code segment starts at its handler
	mov %ax, gdt + R1CODE16 + 2
	shr $16, %eax
	mov %al, gdt + R1CODE16 + 4
	mov %ah, gdt + R1CODE16 + 7
	load_segments gdt_desc, KCODE, KDATA
	movl $kstack_top, tss + 4		// ESP0
	movl $KDATA, tss + 8			// SS0
	movl $r1stack_top, tss + 12		// ESP1
	movl $R1DATA, tss + 16			// SS1
	movl $r2stack_top, tss + 20		// ESP2
	movl $R2DATA, tss + 24			// SS2
	mov $TSS_SEL, %ax
	ltr %ax
	mov $0x80, %ecx; mov $h_ring1, %eax; mov $R1CODE, %bx; mov $0xEF, %dl; call set_gate	// trap gate, DPL 3
	mov $0x81, %ecx; mov $h_ring2, %eax; mov $R2CODE, %bx; mov $0xEE, %dl; call set_gate	// interrupt gate, DPL 3
	mov $0x82, %ecx; xor %eax, %eax; mov $R1CODE16, %bx; mov $0xE6, %dl; call set_gate	// 16-bit interrupt gate
	mov $0x83, %ecx; mov $h_ring1, %eax; mov $R1CODE, %bx; mov $0x6E, %dl; call set_gate	// not present
	mov $0x85, %ecx; mov $h_ring1, %eax; mov $ABSENT_CODE, %bx; mov $0xEE, %dl; call set_gate
	mov $0x86, %ecx; mov $h_short, %eax; mov $KCODE, %bx; mov $0xEE, %dl; call set_gate
	mov $0x8F, %ecx; mov $h_done, %eax; mov $KCODE, %bx; mov $0xEE, %dl; call set_gate
	mov $8, %ecx; mov $h_df, %eax; mov $KCODE, %bx; mov $0x8E, %dl; call set_gate
	mov $10, %ecx; mov $h_ts, %eax; mov $KCODE, %bx; mov $0x8E, %dl; call set_gate
	mov $11, %ecx; mov $h_np, %eax; mov $KCODE, %bx; mov $0x8E, %dl; call set_gate
	mov $12, %ecx; mov $h_ss, %eax; mov $KCODE, %bx; mov $0x8E, %dl; call set_gate
	mov $13, %ecx; mov $h_ring1, %eax; mov $R1CODE, %bx; mov $0x8E, %dl; call set_gate	// #GP in ring 1
	lidt idt_desc
	movl $record, rec_at

	mov $UDATA, %ax				// to ring 3
	mov %ax, %ds
	mov %ax, %es
	pushl $UDATA
	pushl $ustack_top
	pushl $0x2
	pushl $UCODE
	pushl $user
	iret

// Ring 3: one event after another; each handler returns past the int.
.macro bad_ss1 value
	movl $\value, tss + 16
	int $0x80
.endm
	.globl user
user:
	int $0x80				// to ring 1
	int $0x81				// to ring 2
	int $0x82				// through the 16-bit gate
	.globl after16
after16:
	bad_ss1 0				// null
	bad_ss1 R1DATA | 2			// RPL 3 for ring 1
	bad_ss1 UDATA & ~2			// DPL 3, RPL 1
	bad_ss1 R1CODE | 1			// code
	bad_ss1 ABSENT_DATA | 1			// not present
	bad_ss1 0x101				// past the GDT
	movl $R1DATA, tss + 16
	int $0x83				// the gate not present
	int $0x85				// its code segment not present
	movl $0, tss + 16
	int $0x84				// #GP: its delivery to ring 1 meets SS1 null
	movl $R1DATA, tss + 16
	int $0x86				// ring 0 loads the short TSS
	int $0x80				// too short for SS1:ESP1
	int $0x8F
	jmp .

// Appends EAX to the record.
.macro put
	push %ebx
	mov rec_at, %ebx
	mov %eax, (%ebx)
	addl $4, rec_at
	pop %ebx
.endm

// A handler in ring 1 or 2: ESP as an offset from its stack's top, CS, SS and the five words of the frame.
.macro ring_record top
	push %eax
	lea 4(%esp), %eax; sub $\top, %eax; put
	mov %cs, %eax; put
	mov %ss, %eax; put
	mov 4(%esp), %eax; put
	mov 8(%esp), %eax; put
	mov 12(%esp), %eax; put
	mov 16(%esp), %eax; put
	mov 20(%esp), %eax; put
	pop %eax
.endm
h_ring1:
	ring_record r1stack_top
	cmpl $0x422, (%esp)			// the #GP of int 0x84 (its error code): on past it
	jne 1f
	add $4, %esp
	addl $2, (%esp)
1:	iret
h_ring2:
	ring_record r2stack_top
	iret

// A fault in ring 0: its vector, error code, the saved EIP as a user label's offset, CS, and ESP's offset.
.macro fault_handler name, vector
\name:
	push %eax
	mov $\vector, %eax; put
	mov 4(%esp), %eax; put
	mov 8(%esp), %eax; sub $user, %eax; put
	mov 12(%esp), %eax; put
	lea 4(%esp), %eax; sub $kstack_top, %eax; put
	pop %eax
	add $4, %esp
	addl $2, (%esp)				// past the int
	iret
.endm
	fault_handler h_df, 8
	fault_handler h_ts, 10
	fault_handler h_np, 11
	fault_handler h_ss, 12

	.globl h_short
h_short:
	mov $SHORT_TSS, %ax
	ltr %ax
	iret

	.globl h_done
h_done:
	mov $KDATA, %ax
	mov %ax, %ds
	dump_record_and_exit

#include "serial.inc"

// set_gate: vector ECX, handler EAX, code selector BX, type and DPL byte DL.
set_gate:
	mov %ax, idt(, %ecx, 8)
	mov %bx, idt + 2(, %ecx, 8)
	movb $0, idt + 4(, %ecx, 8)
	mov %dl, idt + 5(, %ecx, 8)
	shr $16, %eax
	mov %ax, idt + 6(, %ecx, 8)
	ret

// The 16-bit gate's handler, at offset 0 of its ring 1 segment: the stack's offset, CS, SS and the frame's
// five words, then to ring 3 past the int with a 32-bit iret of its own.
	.align 16
	.globl h16
h16:
	push %eax
	lea 4(%esp), %eax; sub $r1stack_top, %eax; put
	mov %cs, %eax; put
	mov %ss, %eax; put
	movzwl 4(%esp), %eax; put
	movzwl 6(%esp), %eax; put
	movzwl 8(%esp), %eax; put
	movzwl 10(%esp), %eax; put
	movzwl 12(%esp), %eax; put
	pop %eax
	pushl $UDATA
	pushl $ustack_top
	pushl $0x2
	pushl $UCODE
	pushl $after16
	iret

	.data
	.align 8
gdt:
	.quad 0
	.quad 0x00CF9A000000FFFF		// 0x08: flat code, DPL 0
	.quad 0x00CF92000000FFFF		// 0x10: flat data, DPL 0
	.quad 0x00CFFA000000FFFF		// 0x18: flat code, DPL 3
	.quad 0x00CFF2000000FFFF		// 0x20: flat data, DPL 3
	.quad 0x0000890000000067		// 0x28: the TSS, available; base filled in
	.quad 0x00CFBA000000FFFF		// 0x30: flat code, DPL 1
	.quad 0x00CFB2000000FFFF		// 0x38: flat data, DPL 1
	.quad 0x00CFDA000000FFFF		// 0x40: flat code, DPL 2
	.quad 0x00CFD2000000FFFF		// 0x48: flat data, DPL 2
	.quad 0x00CF32000000FFFF		// 0x50: data, DPL 1, not present
	.quad 0x00CFBA000000FFFF		// 0x58: code, DPL 1; base filled in
	.quad 0x000089000000000B		// 0x60: the TSS again, up to SS0
	.quad 0x00CF3A000000FFFF		// 0x68: code, DPL 1, not present
gdt_desc:
	.word 14 * 8 - 1
	.long gdt
	idt_descriptor
rec_at:	.long 0

	.bss
	.align 8
idt:	.space 256 * 8
tss:	.space 104
record:	.space 1024
	.space 4096
kstack_top:
	.space 4096
r1stack_top:
	.space 4096
r2stack_top:
	.space 4096
ustack_top:
