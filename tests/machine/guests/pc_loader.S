// A multiboot kernel that reports on COM1 what its loader handed over, the same on the machine and on
// QEMU: where the record lies and its fields (flags, boot_device, the command line's and the module table's
// places, the memory map's), mem_upper and every entry of the memory map below 4 GiB; then exits through
// the debug-exit port. -DAOUT_KLUDGE: the header names the load
// addresses (linked flat). -DLOW_SEGMENT: a segment at 0x8800-0x9400, over a loader's usual record.
#define CODE 0x08
#define DATA 0x10
#define COM1 0x3F8
#define FLAGS_MMAP 0x40
#define FLAGS_NAME 0x200

	.text
	.align 4
multiboot_header:
#ifdef AOUT_KLUDGE
	.long 0x1BADB002, 0x10000, -(0x1BADB002 + 0x10000)
	.long multiboot_header, 0x100000, data_end, kernel_end, kernel_entry
#else
	.long 0x1BADB002, 0, -0x1BADB002
#endif

	.globl kernel_entry
kernel_entry:
	cli
	mov $stack_top, %esp
	mov %ebx, %edi				// the record
#ifdef LOW_SEGMENT
	// The loader's record and strings lie elsewhere, and the segment is as loaded.
	cmp $0x8800, %edi
	jb 1f
	cmp $0x9400, %edi
	jb 9f
1:	mov $low_data, %esi
	mov $0xC00 / 4, %ecx
2:	cmpl $0x5A5A5A5A, (%esi)
	jne 9f
	add $4, %esi
	loop 2b
	mov $m_low, %esi; call puts
#endif
	mov $m_data, %esi			// the data segment (a kludge loads it too)
	call puts
	cmpl $0, bss_word			// and zeroes the bss
	jne 9f
	mov $m_bss, %esi; call puts
	mov $m_record, %esi; call puts		// where the record lies, then its fields by offset
	mov %edi, %eax; call hex32
	mov $record_fields, %esi
6:	movzbl (%esi), %ebx
	cmp $0xFF, %bl
	je 7f
	mov $' ', %al; call putc
	mov (%edi,%ebx), %eax; call hex32
	inc %esi
	jmp 6b
7:	mov $'\n', %al; call putc

	testl $FLAGS_MMAP, (%edi)
	jz 9f
	mov $m_upper, %esi; call puts
	mov 8(%edi), %eax; call hex32		// mem_upper
	mov $'\n', %al; call putc
	mov $m_mmap, %esi; call puts
	mov 48(%edi), %ebx			// mmap_addr
	mov 44(%edi), %ebp			// mmap_length
	add %ebx, %ebp
3:	cmp %ebp, %ebx
	jae 5f
	cmpl $0, 8(%ebx)			// base above 4 GiB: not shown
	jne 4f
	mov 4(%ebx), %eax; call hex32		// base
	mov $' ', %al; call putc
	mov 12(%ebx), %eax; call hex32		// length
	mov $' ', %al; call putc
	mov 20(%ebx), %eax; add $'0', %al; call putc
	mov $'\n', %al; call putc
4:	add (%ebx), %ebx
	add $4, %ebx
	jmp 3b
5:	testl $FLAGS_NAME, (%edi)
	jz 9f
	mov $m_name, %esi; call puts
	mov $0x0F, %eax
	.globl exit_site
exit_site:
	out %eax, $0xF4
	jmp .
9:	mov $0x0E, %eax				// a check failed
	out %eax, $0xF4
	jmp .

#include "serial.inc"

	.data
m_low:	.asciz "low segment intact\n"
m_data:	.asciz "data loaded\n"
m_bss:	.asciz "bss zero\n"
m_upper: .asciz "mem_upper "
m_mmap:	.asciz "memory map:\n"
m_name:	.asciz "boot loader name given\n"
m_record: .asciz "record "
// flags, boot_device, cmdline, mods_count, mods_addr, mmap_length, mmap_addr
record_fields: .byte 0, 12, 16, 20, 24, 44, 48, 0xFF
	.align 4
data_end:

	.bss
bss_word: .long 0
	.space 4096
stack_top:

#ifdef LOW_SEGMENT
	.section .low, "aw"
low_data: .fill 0xC00 / 4, 4, 0x5A5A5A5A
#endif
