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
#else
	jmp .
#endif
