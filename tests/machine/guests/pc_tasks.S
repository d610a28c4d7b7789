// A host-mode kernel that switches tasks every way the processor does: ljmp to a TSS and back, lcall to a
// TSS and to a task gate in the GDT each left by iret with NT set, int through a task gate in the IDT, ljmp
// to a TSS too short (#TS), int through a task gate to a task whose DS is past the GDT (#TS in that
// task), and a stack that overflows into an unmapped page, whose page fault cannot be
// pushed: the double fault arrives through a task gate on a stack of its own. Each task appends what it
// sees (TR, NT, its back link, the busy bits, registers from its TSS) to one record, which the double
// fault's task sends on COM1 before it exits.
#define KCODE 0x08
#define KDATA 0x10
#define TSS_MAIN 0x18
#define TSS_A 0x20
#define TSS_B 0x28
#define GATE_B 0x30				// a task gate to TSS_B
#define TSS_C 0x38
#define TSS_D 0x40
#define TSS_SHORT 0x48				// a 32-bit TSS of limit 0x40
#define TSS_E 0x50				// a task whose DS lies past the GDT
#define COM1 0x3F8
#define NT (1 << 14)

#include "flat_boot.inc"
#include "record_dump.inc"

	.text
	multiboot_header

// Appends EAX to the record.
.macro put
	push %ebx
	mov rec_at, %ebx
	mov %eax, (%ebx)
	addl $4, rec_at
	pop %ebx
.endm


	.globl kernel_entry
kernel_entry:
	cli
	mov $stack_top, %esp
	mov $0xFF, %al				// every IRQ masked
	out %al, $0x21
	out %al, $0xA1
	mov $TSS_MAIN, %ebx; mov $tss_main, %eax; call set_tss_base
	mov $TSS_A, %ebx; mov $tss_a, %eax; call set_tss_base
	mov $TSS_B, %ebx; mov $tss_b, %eax; call set_tss_base
	mov $TSS_C, %ebx; mov $tss_c, %eax; call set_tss_base
	mov $TSS_D, %ebx; mov $tss_d, %eax; call set_tss_base
	mov $TSS_SHORT, %ebx; mov $tss_short, %eax; call set_tss_base
	mov $TSS_E, %ebx; mov $tss_e, %eax; call set_tss_base
	load_segments gdt_desc, KCODE, KDATA

	// 4 MiB mapped one to one in 4 KiB pages, but for the guard page under the overflowing stack.
	mov $page_table, %edi
	mov $0x003, %eax
	mov $1024, %ecx
1:	mov %eax, (%edi)
	add $4, %edi
	add $0x1000, %eax
	loop 1b
	mov $guard, %eax
	shr $12, %eax
	movl $0, page_table(, %eax, 4)
	mov $page_table, %eax
	or $0x003, %eax
	mov %eax, page_directory
	mov $page_directory, %eax
	mov %eax, %cr3
	mov %cr0, %eax
	or $0x80000000, %eax
	mov %eax, %cr0

	mov $tss_a, %edi; mov $task_a, %eax; mov $stack_a, %edx; mov $0xA0A0A0A0, %ebx; call init_tss
	mov $tss_b, %edi; mov $task_b, %eax; mov $stack_b, %edx; mov $0xB0B0B0B0, %ebx; call init_tss
	mov $tss_c, %edi; mov $task_c, %eax; mov $stack_c, %edx; mov $0xC0C0C0C0, %ebx; call init_tss
	mov $tss_d, %edi; mov $task_d, %eax; mov $stack_d, %edx; mov $0xD0D0D0D0, %ebx; call init_tss
	mov $tss_short, %edi; mov $task_a, %eax; mov $stack_a, %edx; mov $0xE0E0E0E0, %ebx; call init_tss
	mov $tss_e, %edi; mov $task_e, %eax; mov $stack_e, %edx; mov $0xE1E1E1E1, %ebx; call init_tss
	movl $0x100, tss_e + 84			// DS

	movl $(TSS_C << 16), idt + 0x50 * 8;  movl $0xE500, idt + 0x50 * 8 + 4	// task gates, int 0x50 and #DF
	movl $(TSS_D << 16), idt + 8 * 8;  movl $0x8500, idt + 8 * 8 + 4
	movl $(TSS_E << 16), idt + 0x51 * 8;  movl $0xE500, idt + 0x51 * 8 + 4
	mov $h_pf, %eax; mov %ax, idt + 14 * 8; movw $KCODE, idt + 14 * 8 + 2; movw $0x8E00, idt + 14 * 8 + 4
	shr $16, %eax; mov %ax, idt + 14 * 8 + 6
	mov $h_ts, %eax; mov %ax, idt + 10 * 8; movw $KCODE, idt + 10 * 8 + 2; movw $0x8E00, idt + 10 * 8 + 4
	shr $16, %eax; mov %ax, idt + 10 * 8 + 6
	lidt idt_desc
	movl $record, rec_at

	mov %cr3, %eax				// a task switch loads CR3 from the TSS and never saves it
	mov %eax, tss_main + 28
	mov $TSS_MAIN, %ax
	ltr %ax
	call busy_bits
	mov $0x12345678, %ebx			// kept in the main task's TSS through every switch
	ljmp $TSS_A, $0
	mov %ebx, %eax; put
	str %eax; put
	call busy_bits
	lcall $TSS_B, $0
	pushf; pop %eax; and $NT, %eax; put
	call busy_bits
	lcall $GATE_B, $0
	call busy_bits
	int $0x50
	call busy_bits
	.globl short_jump
short_jump:
	ljmp $TSS_SHORT, $0
	call busy_bits
	int $0x51
	mov %ds, %eax; put
	call busy_bits
	mov $guard + 0x1000 + 0x100, %esp	// a little stack over the guard page, then ever deeper
	.globl recurse
recurse:
	call recurse

// busy_bits: the busy bit of each TSS descriptor, one bit each, TSS_MAIN lowest.
busy_bits:
	push %eax
	push %ecx
	push %esi
	xor %eax, %eax
	mov $TSS_E, %esi
1:	shl $1, %eax
	testb $2, gdt + 5(%esi)
	jz 2f
	or $1, %eax
2:	sub $8, %esi
	cmp $TSS_MAIN, %esi
	jae 1b
	or $0xB0000000, %eax
	put
	pop %esi
	pop %ecx
	pop %eax
	ret

// What a task sees on entry: TR, EBX from its TSS, NT, its back link, the busy bits.
.macro task_entry tss
	str %eax; put
	mov %ebx, %eax; put
	pushf; pop %eax; and $NT, %eax; put
	movzwl \tss, %eax; put
	call busy_bits
.endm

	.globl task_a
task_a:
	task_entry tss_a
	ljmp $TSS_MAIN, $0

	.globl task_b
task_b:
	task_entry tss_b
	iret
	jmp task_b

	.globl task_c
task_c:
	task_entry tss_c
	iret
	jmp task_c

// #TS: its error code, then on 7 bytes past where it returns (the short TSS's ljmp, task E's start).
h_ts:
	mov $KDATA, %ax				// task E starts with DS null
	mov %ax, %ds
	mov $10, %eax; put
	pop %eax; put
	mov (%esp), %eax; sub $short_jump, %eax; put
	addl $7, (%esp)
	iret

	.globl task_e
task_e:
	.fill 7, 1, 0x90
	mov %ds, %eax; put
	task_entry tss_e
	iret
	jmp task_e

// #PF: never reached, its frame cannot be pushed.
h_pf:
	mov $14, %eax; put
	jmp .

// #DF, in a task of its own: its error code, CR2 and where the overflow stopped, then the record.
	.globl task_d
task_d:
	task_entry tss_d
	pop %eax; put
	mov %cr2, %eax; sub $guard, %eax; put
	mov tss_main + 32, %eax; sub $recurse, %eax; put	// EIP
	mov tss_main + 56, %eax; sub $guard, %eax; put		// ESP
	mov tss_main + 52, %eax; put				// EBX
	mov %esp, %eax; sub $stack_d, %eax; put
	dump_record_and_exit

#include "serial.inc"

// set_tss_base: the base EAX into the descriptor at selector EBX.
set_tss_base:
	mov %ax, gdt + 2(%ebx)
	shr $16, %eax
	mov %al, gdt + 4(%ebx)
	mov %ah, gdt + 7(%ebx)
	ret

// init_tss: the TSS at EDI starts at EIP EAX on the stack EDX, with EBX, the flat segments and this CR3.
init_tss:
	mov %eax, 32(%edi)
	movl $0x2, 36(%edi)
	mov %ebx, 52(%edi)
	mov %edx, 56(%edi)
	movl $KDATA, 72(%edi)
	movl $KCODE, 76(%edi)
	movl $KDATA, 80(%edi)
	movl $KDATA, 84(%edi)
	movl $KDATA, 88(%edi)
	movl $KDATA, 92(%edi)
	mov %cr3, %eax
	mov %eax, 28(%edi)
	movw $104, 102(%edi)			// no I/O bitmap
	ret

	.data
	.align 8
gdt:
	.quad 0
	.quad 0x00CF9A000000FFFF		// 0x08: flat code, DPL 0
	.quad 0x00CF92000000FFFF		// 0x10: flat data, DPL 0
	.quad 0x0000890000000067		// 0x18: the main task's TSS
	.quad 0x0000890000000067		// 0x20: task A's
	.quad 0x0000890000000067		// 0x28: task B's
	.quad 0x0000850000280000		// 0x30: a task gate to task B
	.quad 0x0000890000000067		// 0x38: task C's
	.quad 0x0000890000000067		// 0x40: the double fault's
	.quad 0x0000890000000040		// 0x48: too short
	.quad 0x0000890000000067		// 0x50: task E's
gdt_desc:
	.word 11 * 8 - 1
	.long gdt
	idt_descriptor
rec_at:	.long 0

	.bss
	.align 4096
page_directory: .space 4096
page_table: .space 4096
	.globl guard
guard:	.space 4096				// unmapped
	.space 4096				// the overflowing stack's page
idt:	.space 256 * 8
tss_main: .space 104
tss_a:	.space 104
tss_b:	.space 104
tss_c:	.space 104
tss_d:	.space 104
tss_short: .space 104
tss_e:	.space 104
record:	.space 1024
	.space 1024
stack_a:
	.space 1024
stack_b:
	.space 1024
stack_c:
	.space 1024
stack_d:
	.space 1024
stack_e:
	.space 4096
stack_top:
