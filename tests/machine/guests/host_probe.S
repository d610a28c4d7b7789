// A host-mode guest for the machine's tests: its own GDT and IDT with present gates, then one event of
// each kind in a row, each handler recording what it saw and returning with iret.
#define SIM_PRINT $0x0C3A0002
#define CODE 0x08
#define DATA 0x10
#define TRAP_GATE 0x8F
#define INTERRUPT_GATE 0x8E

	.text
	// Multiboot header: no flags, load addresses from the ELF program headers.
	.align 4
	.long 0x1BADB002, 0, -0x1BADB002

	.globl kernel_entry
	.type kernel_entry, @function
kernel_entry:
	cli
	mov $stack_top, %esp
	mov %ebx, info_seen
	lgdt gdt_desc
	ljmp $CODE, $1f
1:	mov $DATA, %ax
	mov %ax, %ds
	mov %ax, %es
	mov %ax, %ss
	mov $0x80, %ecx; mov $h_trap, %eax; mov $TRAP_GATE, %dl; call set_gate
	mov $0x81, %ecx; mov $h_interrupt, %eax; mov $INTERRUPT_GATE, %dl; call set_gate
	mov $6, %ecx; mov $h_skip2, %eax; mov $TRAP_GATE, %dl; call set_gate
	mov $0, %ecx; mov $h_skip2, %eax; mov $TRAP_GATE, %dl; call set_gate
	mov $13, %ecx; mov $h_gp, %eax; mov $TRAP_GATE, %dl; call set_gate
	lidt idt_desc

	sti
	.globl s_int80
s_int80:
	int $0x80			// trap gate: IF stays set in the handler
	.globl s_int81
s_int81:
	int $0x81			// interrupt gate: IF clear in the handler, back after iret
	pushf
	pop flags_after_iret
	cli
	.globl s_ud2
s_ud2:
	ud2				// #UD, the handler steps over it
	mov $0x50, %ax			// a selector past the GDT's limit
	.globl s_gp1
s_gp1:
	mov %ax, %ds			// #GP ...
	.globl s_gp2
s_gp2:
	mov %ax, %es			// ... and again: a second #GP, not a double fault
	xor %ecx, %ecx
	.globl s_divide
s_divide:
	div %ecx			// #DE
	// String copies: forward bytes and dwords, backward (DF set), an
	// overlapping one, and one over code that has already run.
	mov $pattern, %esi; mov $copy_bytes, %edi; mov $100, %ecx
	rep movsb
	mov %edi, edi_after_copy
	mov $pattern, %esi; mov $copy_dwords, %edi; mov $25, %ecx
	rep movsl
	std
	mov $pattern + 99, %esi; mov $copy_backward + 99, %edi; mov $100, %ecx
	rep movsb
	cld
	mov $smear, %esi; lea 1(%esi), %edi; mov $15, %ecx
	rep movsb
	call patchable
	mov %eax, patchable_before
	mov $new_code, %esi; mov $patchable, %edi; mov $6, %ecx
	rep movsb
	call patchable
	mov %eax, patchable_after
	xor %ecx, %ecx
	rep movsb			// a count of 0 copies nothing
	// Ports of every width: an unclaimed one, and the POST-code port.
	mov $0x1234, %ax
	outw %ax, $0xE0
	mov $0x89ABCDEF, %eax
	outl %eax, $0xE4
	inw $0xE0, %ax
	mov %eax, port_read16
	inl $0xE4, %eax
	mov %eax, port_read32
	mov $0x55, %al
	outb %al, $0x80
	mov $done_text, %ecx
	mov SIM_PRINT, %ebx
	xchg %ebx, %ebx
	.globl done
done:	jmp done
	.size kernel_entry, . - kernel_entry

	.globl patchable
patchable:				// rewritten by the copy above
	mov $1, %eax
	ret
new_code:
	mov $2, %eax
	ret

// %ecx vector, %eax handler, %dl type and attributes.
set_gate:
	lea idt(,%ecx,8), %edi
	mov %ax, (%edi)
	movw $CODE, 2(%edi)
	movb $0, 4(%edi)
	mov %dl, 5(%edi)
	shr $16, %eax
	mov %ax, 6(%edi)
	ret

h_trap:
	pushf
	pop flags_in_trap
	iret

h_interrupt:
	pushf
	pop flags_in_interrupt
	iret

h_skip2:
	addl $2, (%esp)
	iret

h_gp:
	incl gp_count
	add $4, %esp			// the error code
	addl $2, (%esp)
	iret

	.data
	.align 8
gdt:	.quad 0
	.quad 0x00CF9B000000FFFF	// code 0x08
	.quad 0x00CF93000000FFFF	// data 0x10
gdt_desc:
	.word 3 * 8 - 1
	.long gdt
	.align 4
idt_desc:
	.word 256 * 8 - 1
	.long idt
done_text:
	.asciz "done"
	.align 4
	.globl info_seen, flags_in_trap, flags_in_interrupt, flags_after_iret, gp_count, port_read16, port_read32
info_seen:		.long 0
flags_in_trap:		.long 0
flags_in_interrupt:	.long 0
flags_after_iret:	.long 0
gp_count:		.long 0
port_read16:		.long 0
port_read32:		.long 0

	.globl pattern, copy_bytes, copy_dwords, copy_backward, smear, edi_after_copy, patchable_before, patchable_after
pattern:
	.rept 100
	.byte (. - pattern) * 7 + 3
	.endr
smear:	.ascii "Xabcdefghijklmno"
edi_after_copy:		.long 0
patchable_before:	.long 0
patchable_after:	.long 0

	.bss
	.align 8
copy_bytes:	.space 100
copy_dwords:	.space 100
copy_backward:	.space 100
idt:	.space 256 * 8
	.space 4096
stack_top:
