// The faulting store and the page-fault handler, instruction for instruction.
#include "test/hypercall.h"

	.text
	.globl test_trigger_fault
	.type test_trigger_fault, @function
// Registers test_fault_handler for vector 14, then stores to an address the
// guest may not write. Returns only if execution goes on after the store.
test_trigger_fault:
	pushl $1
	pushl $test_fault_handler
	pushl $VEC_PAGE_FAULT			// first argument at [ESP]
	movl $HV_OP_SET_HANDLER, %eax
	int $HV_TRAP_VECTOR
	movl $TEST_FAULT_WORD, %eax
	movl %eax, (%eax)			// address and data from one register
	addl $12, %esp
	ret
	.size test_trigger_fault, . - test_trigger_fault

	.globl test_fault_handler
	.type test_fault_handler, @function
// Entered by the hypervisor on the stack it chooses; no frame, nothing
// saved. EAX is still TEST_FAULT_WORD, and so must be the word on top.
test_fault_handler:
	cmpl (%esp), %eax
	jne 1f
	pushl $TEST_STATUS_PASS
	jmp 2f
1:	pushl $TEST_STATUS_BAD
2:	movl $HV_OP_EXIT, %eax
	int $HV_TRAP_VECTOR
	ud2					// HV_OP_EXIT must not return
	.size test_fault_handler, . - test_fault_handler
