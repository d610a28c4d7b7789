// A guest for the machine's own tests: EBX picks one scenario, each a short
// instruction sequence that shows one behaviour of the machine.
#define SIM(op) $(0x0C3A0000 + (op))
#define HV_EXIT 1
#define HV_SET_HANDLER 3

	.text
	.globl kernel_entry
	.type kernel_entry, @function
kernel_entry:
	jmp *scenarios(,%ebx,4)

	.globl test_main
	.type test_main, @function
// Stands in for the kernel's test_main: ESI holds the scenario's body.
test_main:
	jmp *%esi
	.size test_main, . - test_main

// Exits with the status in EDI.
exit_edi:
	push %edi
	mov $HV_EXIT, %eax
	int $0xDE
	ud2

	.globl spin_forever
	.type spin_forever, @function
spin_forever:
	jmp .
	.size spin_forever, . - spin_forever

	.globl panic
	.type panic, @function
// A panic in the kernel's manner: interrupts off, the message, the spin.
panic:
	cli
	mov 4(%esp), %ecx
	mov SIM(2), %ebx
	xchg %ebx, %ebx
	call spin_forever
	.size panic, . - panic

	.globl answer
	.type answer, @function
answer:
	mov $42, %eax
	ret
	.size answer, . - answer

	.globl add2
	.type add2, @function
add2:
	mov 4(%esp), %eax
	add 8(%esp), %eax
	ret
	.size add2, . - add2

	.globl set_handler
	.type set_handler, @function
// set_handler(vector, address, flags): HV_OP_SET_HANDLER with those words;
// returns what the hypervisor left in EAX.
set_handler:
	pushl 12(%esp)
	pushl 12(%esp)
	pushl 12(%esp)
	mov $HV_SET_HANDLER, %eax
	int $0xDE
	add $12, %esp
	ret
	.size set_handler, . - set_handler

	.globl hangs
	.type hangs, @function
hangs:
	jmp .
	.size hangs, . - hangs

	.globl panics
	.type panics, @function
panics:
	push $panic_text
	call panic
	.size panics, . - panics

// 0: every simulator operation, an unknown code, then exit 0. EAX before
// each call is 0x55; what comes back is stored in results[].
s_sim_ops:
	xor %edx, %edx
1:	mov $0x55, %eax
	lea 0x0C3A0000(%edx), %ebx
	mov $banner, %ecx
	cmp $8, %edx
	jne 2f
	xor %ecx, %ecx				// the name: a null pointer
2:	xchg %ebx, %ebx
	mov %eax, results(,%edx,4)
	inc %edx
	cmp $10, %edx				// 9: one past the last operation
	jne 1b
	mov $0x55, %eax
	mov $0x12345678, %ebx			// no device claims this code
	xchg %ebx, %ebx
	mov %eax, results+40
	xor %edi, %edi
	jmp exit_edi

// 1: a text without a NUL within the bound
s_long_text:
	mov $long_text, %ecx
	mov SIM(2), %ebx
	xchg %ebx, %ebx
	xor %edi, %edi
	jmp exit_edi

// 2: divide by zero
s_divide:
	xor %ecx, %ecx
	div %ecx

// 3: an unknown hypercall
s_bad_hypercall:
	mov $7, %eax
	int $0xDE

// 4: panic, reached by a call: the spin names panic as the caller
s_panic:
	push $panic_text
	call panic

// 5: a loop that is no jump to itself: only the budget ends it
s_runaway:
1:	inc %eax
	jmp 1b

// 6: cli and sti, emulated, then exit 0
s_cli_sti:
	cli
	sti
	cli
	xor %edi, %edi
	jmp exit_edi

// 7: hlt is privileged and not emulated
s_hlt:
	hlt

// 8: a handler whose frame cannot be written: the stack is read-only
s_frame_unwritable:
	push $1
	push $handler_pass
	push $14
	mov $HV_SET_HANDLER, %eax
	int $0xDE
	mov $0x37373800, %esp
	mov $0x37373737, %eax
	mov %eax, (%eax)

// 9: the failure line, then test_main returns -1 and the caller spins
s_fail_return:
	mov $fail_text, %ecx
	mov SIM(2), %ebx
	xchg %ebx, %ebx
	mov $-1, %eax
	ret

// 10: exit 0 without test_main
s_exit_early:
	xor %edi, %edi
	jmp exit_edi

// 11: exit with a status that is neither 0 nor 0xBAD
s_odd_status:
	mov $0x1234, %edi
	jmp exit_edi

// 12: a page fault with no handler
s_unhandled_fault:
	mov $0x37373737, %eax
	mov %eax, (%eax)

// 13: ud2 with a handler for vector 6, which exits 0; a value of its own
// in every general register at the fault
s_ud2_delivered:
	push $1
	push $handler_pass
	push $6
	mov $HV_SET_HANDLER, %eax
	int $0xDE
set_handler_returned:
	add $12, %esp
	mov $0x11111111, %eax
	mov $0x22222222, %ebx
	mov $0x33333333, %ecx
	mov $0x44444444, %edx
	mov $0x55555555, %esi
	mov $0x66666666, %edi
	mov $0x77777777, %ebp
ud2_site:
	ud2

// 14: a fetch from an address no page maps
s_wild_jump:
	mov $0x80000000, %eax
	jmp *%eax

// 15: exactly 3 instructions after the dispatch jump
s_count_plain:
	push $0
	mov $HV_EXIT, %eax
	int $0xDE

// 16: a fault in the middle of a block: the store does not count
s_count_fault:
	push $1
	push $handler_pass
	push $14
	mov $HV_SET_HANDLER, %eax
	int $0xDE
	mov $0x37373737, %eax
	mov %eax, (%eax)
	nop					// never runs
	nop

// 17: the fault the kernel's test makes, with its handler: exit 0 when EAX
// matches the word on top of the stack, 0xBAD otherwise
s_kernel_test:
	push $1
	push $handler_compare
	push $14
	mov $HV_SET_HANDLER, %eax
	int $0xDE
	mov $0x37373737, %eax
	mov %eax, (%eax)
	add $12, %esp
	mov $fail_text, %ecx
	mov SIM(2), %ebx
	xchg %ebx, %ebx
	mov $-1, %eax
	ret

// 18: the log filled to exactly its byte cap by 256 texts cut at the bound,
// then one short text more, which the log must drop
s_log_full:
	mov $256, %esi
1:	mov $long_text, %ecx
	mov SIM(2), %ebx
	xchg %ebx, %ebx
	dec %esi
	jnz 1b
	mov $banner, %ecx
	mov SIM(2), %ebx
	xchg %ebx, %ebx
	xor %edi, %edi
	jmp exit_edi

// 19: two stores by a watched byte: a word that ends exactly at it, then
// a dword from two bytes below it
s_watch_edges:
	movw $0x1111, watched-2
	.globl watch_first_done
watch_first_done:
	movl $0x22222222, watched-2
	.globl watch_second_done
watch_second_done:
	xor %edi, %edi
	jmp exit_edi

handler_pass:
	push $0
	mov $HV_EXIT, %eax
	int $0xDE

handler_compare:
	cmp (%esp), %eax
	jne 1f
	push $0
	jmp 2f
1:	push $0xBAD
2:	mov $HV_EXIT, %eax
	int $0xDE
	ud2

// Scenarios that count as the test run through test_main.
#define IN_TEST(label) in_test_##label: mov $label, %esi; call test_main; 3: jmp 3b

	IN_TEST(s_sim_ops)
	IN_TEST(s_long_text)
	IN_TEST(s_divide)
	IN_TEST(s_bad_hypercall)
	IN_TEST(s_panic)
	IN_TEST(s_runaway)
	IN_TEST(s_cli_sti)
	IN_TEST(s_hlt)
	IN_TEST(s_frame_unwritable)
	IN_TEST(s_fail_return)
	IN_TEST(s_odd_status)
	IN_TEST(s_unhandled_fault)
	IN_TEST(s_ud2_delivered)
	IN_TEST(s_wild_jump)
	IN_TEST(s_kernel_test)

	.data
	.align 4
scenarios:
	.long in_test_s_sim_ops, in_test_s_long_text, in_test_s_divide, in_test_s_bad_hypercall
	.long s_panic, in_test_s_runaway, in_test_s_cli_sti, in_test_s_hlt
	.long in_test_s_frame_unwritable, in_test_s_fail_return, s_exit_early, in_test_s_odd_status
	.long in_test_s_unhandled_fault, in_test_s_ud2_delivered, in_test_s_wild_jump, s_count_plain
	.long s_count_fault, in_test_s_kernel_test, s_log_full, s_watch_edges

	.fill 4, 1, 0
	.globl watched
watched:
	.fill 4, 1, 0

	.globl results
results:
	.fill 11, 4, 0xAAAAAAAA

banner:	.asciz "hello from the probe"
fail_text: .asciz "*****FAIL*****"
panic_text: .asciz "probe panic"

// A fake allocator in the kernel's layout for the walk: two regions, the
// first with two free nodes, the second with none.
	.globl malloc_lmm
malloc_lmm:
	.long region_a
region_a:	.long region_b, node_1, 0x100000, 0x200000, 0x2, 5, 0x30
region_b:	.long 0, 0, 0x200000, 0x300000, 0, 1, 0
	.align 8
node_1:	.long node_2, 0x10
	.fill 2, 4, 0
node_2:	.long 0, 0x20

	.globl long_text
long_text:
	.fill 5000, 1, 'x'
	.byte 0

	.bss
	.globl zeroed
zeroed:	.fill 4096, 1, 0
