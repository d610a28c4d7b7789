// A host-mode kernel that drops to ring 3 with iret and comes back through its IDT: an int 0x80 through
// a DPL 3 trap gate (ring 0's stack from the TSS, the old SS:ESP pushed), an int 0x81 whose DPL 0 gate
// ring 3 may not use (#GP with the gate's error code), each handler returning to ring 3 with iret. At the
// end it reports on COM1 what ring 0 saw and exits through the debug-exit port.
#define KCODE 0x08
#define KDATA 0x10
#define UCODE 0x1B
#define UDATA 0x23
#define TSS_SEL 0x28
#define COM1 0x3F8

#include "flat_boot.inc"

	.text
	multiboot_header

	.globl kernel_entry
kernel_entry:
	cli
	mov $kstack_top, %esp
	mov $0xFF, %al				// every IRQ masked: ring 3 runs with IF set, and a PC's firmware
	out %al, $0x21				// leaves the timer running on IRQ 0, which this kernel has no
	out %al, $0xA1				// gate for (the in-process PC starts with it still)
	mov $tss, %eax				// the TSS descriptor's base
	mov %ax, gdt + TSS_SEL + 2
	shr $16, %eax
	mov %al, gdt + TSS_SEL + 4
	mov %ah, gdt + TSS_SEL + 7
	load_segments gdt_desc, KCODE, KDATA
	movl $kstack_top, tss + 4		// ESP0
	movl $KDATA, tss + 8			// SS0
	mov $TSS_SEL, %ax
	ltr %ax
	mov $0x80, %ecx; mov $h80, %eax; mov $0xEF, %dl; call set_gate	// trap gate, DPL 3
	mov $0x81, %ecx; mov $h80, %eax; mov $0x8E, %dl; call set_gate	// interrupt gate, DPL 0
	mov $13, %ecx; mov $h_gp, %eax; mov $0x8E, %dl; call set_gate
	mov $0x82, %ecx; mov $h_done, %eax; mov $0xEE, %dl; call set_gate
	lidt idt_desc

	mov $UDATA, %ax				// to ring 3
	mov %ax, %ds
	mov %ax, %es
	pushl $UDATA
	pushl $ustack_top
	pushl $0x202
	pushl $UCODE
	pushl $user
	iret

	.globl user
user:
	.globl s_int80
s_int80:
	int $0x80
	.globl s_int81
s_int81:
	int $0x81
	.globl s_after
s_after:
	incl user_steps
	int $0x82
	jmp .

// h80: the frame as ring 0 sees it, then back.
	.globl h80
h80:
	mov %esp, h80_esp
	subl $kstack_top, h80_esp		// as an offset, the same on any loader
	mov %cs, h80_cs
	mov %ss, h80_ss
	push %eax
	mov 4(%esp), %eax; mov %eax, frame
	mov 8(%esp), %eax; mov %eax, frame + 4
	mov 12(%esp), %eax; mov %eax, frame + 8
	mov 16(%esp), %eax; mov %eax, frame + 12
	mov 20(%esp), %eax; mov %eax, frame + 16
	pop %eax
	iret

// h_gp: the error code, then on past the int 0x81.
	.globl h_gp
h_gp:
	pop gp_error
	addl $2, (%esp)
	iret

	.globl h_done
h_done:
	mov $KDATA, %ax
	mov %ax, %ds
	mov $frame, %esi			// the five words, ESP0's offset, CS, SS, #GP's code
	mov $9, %ecx
1:	lodsl
	call hex32
	mov $' ', %al
	call putc
	loop 1b
	mov $'\n', %al
	call putc
	mov user_steps, %eax
	out %eax, $0xF4
	.globl done
done:
	jmp .

#include "serial.inc"

// set_gate: vector ECX, handler EAX, type and DPL byte DL.
set_gate:
	mov %ax, idt(, %ecx, 8)
	movw $KCODE, idt + 2(, %ecx, 8)
	movb $0, idt + 4(, %ecx, 8)
	mov %dl, idt + 5(, %ecx, 8)
	shr $16, %eax
	mov %ax, idt + 6(, %ecx, 8)
	ret

	.data
	.align 8
gdt:
	.quad 0
	.quad 0x00CF9A000000FFFF		// 0x08: flat code, DPL 0
	.quad 0x00CF92000000FFFF		// 0x10: flat data, DPL 0
	.quad 0x00CFFA000000FFFF		// 0x18: flat code, DPL 3
	.quad 0x00CFF2000000FFFF		// 0x20: flat data, DPL 3
	.quad 0x0000890000000067		// 0x28: the TSS, available; base filled in
gdt_desc:
	.word 6 * 8 - 1
	.long gdt
	idt_descriptor
	.globl frame, h80_esp, h80_cs, h80_ss, gp_error, user_steps
frame:	.long 0, 0, 0, 0, 0			// reported in this order, nine words
h80_esp: .long 0
h80_cs:	.long 0
h80_ss:	.long 0
gp_error: .long 0
user_steps: .long 0

	.bss
	.align 8
idt:	.space 256 * 8
tss:	.space 104
	.space 4096
	.globl kstack_top
kstack_top:
	.space 4096
	.globl ustack_top
ustack_top:
