// A multiboot kernel that plays a script of port and memory accesses from its first module and reports on
// COM1 every value it reads, the same on the machine and on QEMU: a device is compared register by register.
// Each step is three words, OP A B:
//   0 end (exit through the debug-exit port)  1 outb A,B  2 inb A  3 outw A,B  4 inw A  5 outl A,B  6 inl A
//   7 spin B loops  8 read the dword at A  9 write B to the dword at A  10 sti  11 cli  12 inb A, unreported
//   13 rdmsr A (EDX and EAX reported)  14 wrmsr A with EDX 0, EAX B
//   15 cpuid with EAX A, ECX B (EAX, EBX, ECX and EDX reported)
// An interrupt (vector 32-255) is reported as "int VV" where it is taken; an exception ends the run with
// 0x80 + its vector.
#define COM1 0x3F8

	.text
#include "flat_boot.inc"
	kernel_start 0x08, 0x10
	mov 24(%ebx), %eax			// mods_addr: the first module's start and end
	mov (%eax), %esi
	mov 4(%eax), %ebp
	call idt_setup
	lidt idt_desc

step:	cmp %ebp, %esi
	jae finish
	mov (%esi), %eax			// OP
	mov 4(%esi), %edx			// A
	mov 8(%esi), %ecx			// B
	add $12, %esi
	cmp $15, %eax
	ja finish
	jmp *ops(, %eax, 4)

op_outb: mov %ecx, %eax; out %al, %dx; jmp step
op_outw: mov %ecx, %eax; out %ax, %dx; jmp step
op_outl: mov %ecx, %eax; out %eax, %dx; jmp step
op_inb:	xor %eax, %eax; in %dx, %al; jmp report
op_inw:	xor %eax, %eax; in %dx, %ax; jmp report
op_inl:	in %dx, %eax; jmp report
op_read: mov (%edx), %eax; jmp report
op_write: mov %ecx, (%edx); jmp step
op_spin: loop op_spin; jmp step
op_sti:	sti; nop; jmp step
op_cli:	cli; jmp step
op_inq:	in %dx, %al; jmp step
op_rdmsr: mov %edx, %ecx; rdmsr; push %eax; mov %edx, %eax; call hex32; pop %eax; jmp report
op_wrmsr: mov %ecx, %eax; mov %edx, %ecx; xor %edx, %edx; wrmsr; jmp step
op_cpuid: mov %edx, %eax; cpuid; push %edx; push %ecx; push %ebx; call hex32
	.rept 3
	mov $' ', %al; call putc; pop %eax; call hex32
	.endr
	jmp report_end

report:	call hex32
report_end:
	mov $'\n', %al
	call putc
	jmp step

finish:	mov $0, %al
	out %al, $0xF4
	hlt

// Every gate to its own entry, each pushing its vector for the common handler.
idt_setup:
	push %ecx
	xor %ecx, %ecx
1:	mov %ecx, %eax
	shl $4, %eax
	add $entries, %eax
	mov %ax, idt(, %ecx, 8)
	movw $0x08, idt + 2(, %ecx, 8)
	movw $0x8E00, idt + 4(, %ecx, 8)
	shr $16, %eax
	mov %ax, idt + 6(, %ecx, 8)
	inc %ecx
	cmp $256, %ecx
	jb 1b
	pop %ecx
	ret

	.align 16
entries:
	.set v, 0
	.rept 256
	push $v
	jmp trap
	.align 16
	.set v, v + 1
	.endr

trap:	cmpl $32, (%esp)
	jb 1f
	push %eax
	push %esi
	mov $m_int, %esi
	call puts
	mov 8(%esp), %eax
	call hex32
	mov $'\n', %al
	call putc
	pop %esi
	pop %eax
	add $4, %esp
	iret
1:	mov (%esp), %eax
	add $0x80, %al
	out %al, $0xF4
	hlt

#include "serial.inc"

	.section .rodata
ops:	.long finish, op_outb, op_inb, op_outw, op_inw, op_outl, op_inl, op_spin, op_read, op_write, op_sti, op_cli, op_inq
	.long op_rdmsr, op_wrmsr, op_cpuid
m_int:	.asciz "int "

	.data
	flat_gdt
	.align 8
	idt_descriptor

	.bss
	.align 8
idt:	.space 256 * 8
	.space 4096
stack_top:
