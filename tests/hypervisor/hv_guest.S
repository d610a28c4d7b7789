// Tiny guests for the hypervisor's own tests, one road through the guest contract each (chosen by -D).
	.text
	.globl _start
_start:
#if defined(HV_GUEST_LOOP)
1:	incl %eax				// never stops, never spins
	jmp 1b
#elif defined(HV_GUEST_CLI_STI)
	cli					// emulated on the virtual flag and stepped over
	sti
	jmp .
#elif defined(HV_GUEST_HLT)
	hlt
#elif defined(HV_GUEST_PORT)
	inb $0x60, %al
#elif defined(HV_GUEST_PORT_LATE)
	movl $0x5a, %eax			// status 0 only where the IN is emulated as a port that reads 0
	inb $0x80, %al				// not first in its block: the #GP names it all the same
	pushl %eax
	movl $1, %eax
	int $0xde
#elif defined(HV_GUEST_UNKNOWN_OP)
	movl $7, %eax
	int $0xde
#elif defined(HV_GUEST_ARGS_UNREADABLE)
	movl $0xfffff000, %esp			// no guest memory there
	movl $3, %eax
	int $0xde
#elif defined(HV_GUEST_REFUSED_VECTOR)
	pushl $0
	pushl $1f				// where the guest goes next: no handler of the refused vector's
	pushl $32				// not an exception vector
	movl $3, %eax
	int $0xde
1:	pushl %eax				// 0xffffffff, with ESP where it was
	movl $1, %eax
	int $0xde
#elif defined(HV_GUEST_EXIT_RETURNS)
	pushl $0				// an exit that comes back (hv-fault exit-returns) ends nothing:
	movl $1, %eax				// the hlt after it is the guest's end
	int $0xde
	hlt
#elif defined(HV_GUEST_HIDDEN_SPIN)
	subl $4, %esp				// a jmp . written on the stack and run there, where no
	movw $0xfeeb, (%esp)			// sweep of the image's code finds it
	jmp *%esp
#elif defined(HV_GUEST_EXIT_BAD)
	pushl $0xbad				// a failed test's exit
	movl $1, %eax
	int $0xde
#elif defined(HV_GUEST_ESP_SUPERVISOR)
	movl $0x2400000, %esp			// the pae fixture's first page: its multiboot header, a supervisor page
	movl $1, %eax
	int $0xde
#elif defined(HV_GUEST_TEXT_SUPERVISOR)
	movl $0x0c3a0002, %ebx			// the simulator's print, its text on the pae fixture's supervisor page
	movl $0x2400000, %ecx
	xchgl %ebx, %ebx
	pushl $0
	movl $1, %eax
	int $0xde
#elif defined(HV_GUEST_SOFTWARE_INT)
	int $0x80
#elif defined(HV_GUEST_UNWRITABLE_STACK)
	pushl $0
	pushl $handler
	pushl $6
	movl $3, %eax
	int $0xde
	movl $0x37373800, %esp			// the fault page: readable, not writable
	ud2
handler:
	jmp .
#elif defined(HV_GUEST_DIVIDE)
	pushl $0
	pushl $handler
	pushl $0
	movl $3, %eax
	int $0xde
	xorl %ecx, %ecx
	divl %ecx
handler:
	movl 8(%esp), %eax			// the faulting EIP from the frame
	pushl %eax
	movl $1, %eax
	int $0xde
#elif defined(HV_GUEST_ARGS_SHORT)
	subl $8, %esp				// two words below the top of guest RAM: the flags word lies past it
	movl $3, %eax
	int $0xde
#elif defined(HV_GUEST_INT_HANDLER)
	pushl $0
	pushl $handler
	pushl $5
	movl $3, %eax
	int $0xde
	int $5					// a gate of DPL 0: #GP, taken as the software interrupt
handler:
	movl 8(%esp), %eax			// the frame's EIP: past the int
	pushl %eax
	movl $1, %eax
	int $0xde
#elif defined(HV_GUEST_DATA_ENTRY)
	jmp .
	.data
	.globl data_entry
data_entry:					// the ELF entry: in a segment that is not executable
	jmp .
#elif defined(HV_GUEST_PACKED)
	jmp .					// a page of code, then a page of data right after it
	.fill 4094, 1, 0x90
	.data
	.fill 4096, 1, 0
#elif defined(HV_GUEST_PATCHED)
	.fill 16, 1, 0x90			// room for the instruction a test writes here
	jmp .
#elif defined(HV_GUEST_TEST_RETURNS)
	call test_main				// returns 0; then the guest stops for good
	movl %eax, %ebx
	jmp .
	.globl test_main
	.type test_main, @function
test_main:
	xorl %eax, %eax
	ret
	.size test_main, . - test_main
#else
	jmp .
#endif
