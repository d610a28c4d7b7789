// The image's entry point: guest or host, told apart by EAX alone.
#include "boot/layout.h"

	.section .text.boot.1, "ax"
	.globl kernel_entry
	.type kernel_entry, @function
kernel_entry:
	cmpl $GUEST_BOOT_MAGIC, %eax
	jne .Lhost_branch

	// Guest: the hypervisor's stack is replaced before any call.
	movl $(boot_stack + BOOT_STACK_SIZE), %esp
	pushl %ecx				// max_vaddr
	pushl %ebx				// frames
	call guest_startup
1:	jmp 1b					// test_main returned: spin silently

.Lhost_branch:
	// Host: any other EAX. EBX holds the multiboot information pointer and
	// is callee-saved, so it survives the calls below.
	cli
	movl $(boot_stack + BOOT_STACK_SIZE), %esp
	pushl $BOOT_GDT_LIMIT
	pushl $boot_gdt
	call load_gdt				// also reloads CS and the data segments
	addl $8, %esp
	pushl $BOOT_IDT_LIMIT
	pushl $boot_idt
	call load_idt
	addl $8, %esp
	movw $SEL_TSS, %ax
	ltr %ax
	pushl %ebx
	call host_startup
	addl $4, %esp
	pushl $kernel_return_screen_text
	call fatal_paint
2:	jmp 2b
	.size kernel_entry, . - kernel_entry
