// Tiny guests for the hypervisor's own tests: one that jumps to itself, one that never stops.
	.text
	.globl _start
_start:
#ifdef HV_GUEST_LOOP
1:	incl %eax
	jmp 1b
#else
	jmp .
#endif
