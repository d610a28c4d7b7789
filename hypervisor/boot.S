// The multiboot header and the identity-mapped stub that maps the hypervisor high and turns paging on.
#include "layout.h"

#define MB_MAGIC 0x1BADB002
#define MB_FLAGS 0x3  /* modules page-aligned, memory sizes in the record */
#define PTE_PW 0x3    /* present, writable, supervisor */

	.section .boot.multiboot, "a"
	.align 4
	.type hv_multiboot_header, @object
hv_multiboot_header:
	.long MB_MAGIC, MB_FLAGS, -(MB_MAGIC + MB_FLAGS)
	.size hv_multiboot_header, . - hv_multiboot_header

	.section .boot.text, "ax"
	.globl hv_boot
	.type hv_boot, @function
// Paging off, flat segments, EAX the loader's magic, EBX its record.
// Everything here is reached at its physical address: symbols linked
// high are written through (symbol - HV_VIRT_OFFSET).
hv_boot:
	cli
	cld
	movl %eax, boot_magic - HV_VIRT_OFFSET
	movl %ebx, boot_record - HV_VIRT_OFFSET

	// An empty directory, then the first 4 MiB identity-mapped for this stub.
	movl $(hv_page_directory - HV_VIRT_OFFSET), %edi
	xorl %eax, %eax
	movl $1024, %ecx
	rep stosl
	movl $(hv_boot_identity_table - HV_VIRT_OFFSET), %edi
	movl $PTE_PW, %eax
	movl $1024, %ecx
1:	stosl
	addl $0x1000, %eax
	loop 1b

	// The hypervisor's pages, from HV_VIRT_BASE on, onto where it was loaded.
	movl $(hv_table - HV_VIRT_OFFSET), %edi
	movl $(HV_PHYS_BASE | PTE_PW), %eax
	movl $hv_page_count, %ecx
2:	stosl
	addl $0x1000, %eax
	loop 2b

	movl $(hv_page_directory - HV_VIRT_OFFSET), %edi
	movl $(hv_boot_identity_table - HV_VIRT_OFFSET + PTE_PW), (%edi)
	movl $(hv_table - HV_VIRT_OFFSET + PTE_PW), 4092(%edi)
	movl %edi, %cr3
	movl %cr0, %eax
	orl $HV_CR0_PG, %eax
	movl %eax, %cr0
	movl $(hv_stack + HV_STACK_SIZE), %esp
	movl $hv_main, %eax
	jmp *%eax
	.size hv_boot, . - hv_boot
