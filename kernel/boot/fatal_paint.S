// Fills the VGA text screen with copies of a pre-attributed text.
#include "boot/layout.h"

	.section .text.boot.2, "ax"
	.globl fatal_paint
	.type fatal_paint, @function
// fatal_paint(text): copies of the text back to back from the first cell,
// the first always, each further one only if it ends strictly before the
// end of the screen. Bytes after the last copy keep their content.
fatal_paint:
	pushl %esi
	pushl %edi
	pushl %ebx
	pushl %es
	movl 20(%esp), %esi
	pushl %esi
	call strlen
	addl $4, %esp
	testl %eax, %eax			// an empty text would copy forever
	jz 2f
	movl %eax, %ebx				// L
	pushl %ds				// the copy writes through ES
	popl %es
	cld					// an interrupted DF=1 must not reverse it
	movl $VGA_TEXT_BUFFER, %edi
	movl %ebx, %edx				// end of the copy about to be made
1:	movl 20(%esp), %esi
	movl %ebx, %ecx
	rep movsb
	addl %ebx, %edx
	cmpl $VGA_TEXT_BYTES, %edx
	jb 1b
2:	popl %es
	popl %ebx
	popl %edi
	popl %esi
	ret
	.size fatal_paint, . - fatal_paint
