// A multiboot kernel that puts COM1 in loopback and reads back MSR for each of MCR's four modem outputs
// alone (DTR, RTS, OUT1, OUT2) and for all of them, then reports the five values on COM1 and exits
// through the debug-exit port: the same on the machine and on QEMU.
#define CODE 0x08
#define DATA 0x10
#define COM1 0x3F8
#define MCR_LOOP 0x10

#include "flat_boot.inc"

	.text
	kernel_start CODE, DATA
	mov $outputs, %esi
	mov $results, %edi
	mov $5, %ecx
1:	lodsb
	or $MCR_LOOP, %al
	mov $COM1 + 4, %dx
	out %al, %dx
	mov $COM1 + 6, %dx
	in %dx, %al
	stosb
	loop 1b
	mov $COM1 + 4, %dx			// MCR: normal operation again, before anything is sent
	mov $0x03, %al
	out %al, %dx

	mov $m_msr, %esi; call puts
	mov $results, %ebx
	mov $5, %ecx
2:	movzbl (%ebx), %eax
	call hex32
	mov $' ', %al
	call putc
	inc %ebx
	loop 2b
	mov $'\n', %al
	call putc
	mov $0x0F, %eax
	out %eax, $0xF4
	jmp .

#include "serial.inc"

	.data
	flat_gdt
outputs:	.byte 0x01, 0x02, 0x04, 0x08, 0x0F	// DTR, RTS, OUT1, OUT2, all
m_msr:		.asciz "MSR in loopback for DTR, RTS, OUT1, OUT2, all: "
	.bss
results:	.space 8
	.space 4096
stack_top:
