// A host-mode kernel whose ring 3 (IOPL 0) tries byte, word and dword IN and OUT against its TSS's I/O
// bitmap: ports 0x80-0x8f in the map's last two bytes, the last of them exactly at the TSS's limit, port
// 0x83's bit set. Each #GP marks its access and skips it; at the end the marks go out on COM1 and are
// the exit value.
#define KCODE 0x08
#define KDATA 0x10
#define UCODE 0x1B
#define UDATA 0x23
#define TSS_SEL 0x28
#define COM1 0x3F8
#define MAP 0x68				// the bitmap's offset in the TSS, just past its fixed part
#define MAP_BYTES 0x12				// ports 0-0x8f

#include "flat_boot.inc"

// Access `k`: `insn` with port `port` in DX, at user + 16 * k, where the #GP handler finds which it was.
.macro access k, port, insn:vararg
	.balign 16
	mov $\port, %dx
	\insn
.endm

	.text
	multiboot_header

	.globl kernel_entry
kernel_entry:
	cli
	mov $kstack_top, %esp
	mov $0xFF, %al				// every IRQ masked
	out %al, $0x21
	out %al, $0xA1
	mov $tss, %eax				// the TSS descriptor's base
	mov %ax, gdt + TSS_SEL + 2
	shr $16, %eax
	mov %al, gdt + TSS_SEL + 4
	mov %ah, gdt + TSS_SEL + 7
	load_segments gdt_desc, KCODE, KDATA
	movl $kstack_top, tss + 4		// ESP0
	movl $KDATA, tss + 8			// SS0
	movw $MAP, tss + 0x66
	movb $0x08, tss + MAP + 0x10		// port 0x83 refused
	mov $TSS_SEL, %ax
	ltr %ax
	mov $13, %ecx; mov $h_gp, %eax; mov $0x8E, %dl; call set_gate
	mov $0x82, %ecx; mov $h_done, %eax; mov $0xEE, %dl; call set_gate
	lidt idt_desc

	mov $UDATA, %ax				// to ring 3, IOPL 0, interrupts off
	mov %ax, %ds
	mov %ax, %es
	pushl $UDATA
	pushl $ustack_top
	pushl $0x002
	pushl $UCODE
	pushl $user
	iret

	.balign 16
	.globl user
user:
	access 0, 0x80, inb %dx, %al		// allowed
	access 1, 0x88, inb %dx, %al		// its byte lies at the limit: the second byte read does not
	access 2, 0x87, inw %dx, %ax		// 0x87 and 0x88, read as one word from 0x87's byte: allowed
	access 3, 0x82, inw %dx, %ax		// 0x83 refused, the second port
	access 4, 0x84, inl %dx, %eax		// allowed
	access 5, 0x83, inb %dx, %al
	access 6, 0x90, inb %dx, %al		// past the map
	access 7, 0x80, outb %al, %dx		// allowed
	access 8, 0x82, outw %ax, %dx
	access 9, 0x81, inl %dx, %eax		// 0x83 the third
	jmp 1f					// the block ends: the in-process PC takes an int n in the
1:	int $0x82				// block of a refused IN before the IN's #GP
	jmp .

// h_gp: the access marked, and skipped (one byte, two with an operand-size prefix).
	.globl h_gp
h_gp:
	add $4, %esp				// the error code
	push %eax
	push %ebx
	mov 8(%esp), %ebx
	mov %ebx, %eax
	sub $user, %eax
	shr $4, %eax
	bts %eax, faults
	cmpb $0x66, (%ebx)
	jne 1f
	incl 8(%esp)
1:	incl 8(%esp)
	pop %ebx
	pop %eax
	iret

	.globl h_done
h_done:
	mov $m_faults, %esi
	call puts
	mov faults, %eax
	call hex32
	mov $'\n', %al
	call putc
	mov faults, %eax
	out %eax, $0xF4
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
	.quad 0x0000890000000000 + MAP + MAP_BYTES - 1	// 0x28: the TSS, its limit the map's last byte
gdt_desc:
	.word 6 * 8 - 1
	.long gdt
	idt_descriptor
faults:	.long 0
m_faults: .asciz "io faults "

	.bss
	.align 8
idt:	.space 256 * 8
tss:	.space MAP + MAP_BYTES
	.space 4096
	.globl kstack_top
kstack_top:
	.space 4096
	.globl ustack_top
ustack_top:
