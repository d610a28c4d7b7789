// A multiboot kernel that plays a script of accesses to COM1 and the timer and notes every read that does
// not hang on time, the same on the machine and on QEMU: COM1's loopback and interrupt identification,
// and a timer latch held through a second latch command. The notes go out on COM1 once the script is
// over; the exit value is above 0x7f, so QEMU's status, (value << 1) | 1, is cut to 8 bits.
#define CODE 0x08
#define DATA 0x10
#define COM1 0x3F8

#define S_END 0
#define S_OUT 1
#define S_IN 2		// read and noted
#define S_READ 3	// read, not noted
#define S_LINE 4	// a new line of notes, named
#define S_WAIT_OUT2 5	// until channel 2's output is high (port 0x61 bit 5)

#include "flat_boot.inc"

.macro s_out port, value
	.byte S_OUT, \value
	.word \port
	.long 0
.endm
.macro s_in port
	.byte S_IN, 0
	.word \port
	.long 0
.endm
.macro s_read port
	.byte S_READ, 0
	.word \port
	.long 0
.endm
.macro s_line text
	.pushsection .rodata
9:	.asciz "\text"
	.popsection
	.byte S_LINE, 0
	.word 0
	.long 9b
.endm
.macro s_do kind
	.byte \kind, 0
	.word 0
	.long 0
.endm

	.text
	kernel_start CODE, DATA
	mov $script, %esi
next:	lodsb
	mov %al, %bl				// the kind
	lodsb
	mov %al, %bh				// the value written
	lodsw
	mov %ax, %dx				// the port
	lodsl					// the text
	cmp $S_END, %bl
	je over
	cmp $S_OUT, %bl
	jne 1f
	mov %bh, %al
	out %al, %dx
	jmp next
1:	cmp $S_IN, %bl
	jne 1f
	in %dx, %al
	call note
	jmp next
1:	cmp $S_READ, %bl
	jne 1f
	in %dx, %al
	jmp next
1:	cmp $S_LINE, %bl
	jne 1f
	call note_line
	jmp next
1:	mov $1000000, %ecx
2:	in $0x61, %al
	test $0x20, %al
	jnz next
	loop 2b
	jmp next

over:	mov $COM1 + 1, %dx; xor %al, %al; out %al, %dx	// IER off
	mov $COM1 + 3, %dx; mov $0x03, %al; out %al, %dx	// LCR: 8 bits, no parity, 1 stop
	mov $COM1 + 4, %dx; mov $0x03, %al; out %al, %dx	// MCR: loopback off
	movb $'\n', %al
	call keep
	movb $0, %al
	call keep
	mov $notes, %esi
	call puts
	mov $0xC3, %eax
	out %eax, $0xF4
	jmp .

#include "pc_notes.inc"
#include "serial.inc"

	.data
	flat_gdt
notes_end:	.long notes
script:
	s_line "msr in loopback"
	s_out COM1 + 4, 0x11			// loopback and DTR
	s_in COM1 + 6
	s_out COM1 + 4, 0x12			// RTS
	s_in COM1 + 6
	s_out COM1 + 4, 0x14			// OUT1
	s_in COM1 + 6
	s_out COM1 + 4, 0x18			// OUT2
	s_in COM1 + 6
	s_out COM1 + 4, 0x10
	s_in COM1 + 6
	s_line "iir by priority"
	s_out COM1 + 2, 0x00			// FIFOs off
	s_out COM1 + 1, 0x03			// received data and THR empty
	s_in COM1 + 2				// THR empty, taken away by this read
	s_in COM1 + 2
	s_out COM1, 0x78			// received in loopback, and the THR empty again
	s_in COM1 + 2				// received data first
	s_in COM1 + 2				// a read showing received data leaves THR empty pending
	s_in COM1
	s_in COM1 + 2
	s_in COM1 + 2
	s_line "ier written again"
	s_out COM1 + 1, 0x03			// bit 1 stays set: nothing new
	s_in COM1 + 2
	s_out COM1 + 1, 0x01
	s_out COM1 + 1, 0x03			// bit 1 set again with the THR empty
	s_out COM1 + 1, 0x02			// bit 0 cleared, bit 1 kept
	s_in COM1 + 2
	s_in COM1 + 2
	s_in COM1 + 5
	s_out COM1 + 1, 0x00
	s_out COM1 + 4, 0x00
	s_line "latch held"
	s_out 0x61, 0x01			// gate 2 high, the speaker off
	s_out 0x43, 0xB0			// channel 2, mode 0, low then high byte
	s_out 0x42, 0x80
	s_out 0x42, 0x10			// 0x1080
	s_out 0x43, 0x80			// latch channel 2
	s_do S_WAIT_OUT2			// terminal count: the count went on past 0
	s_out 0x43, 0x80			// ignored: the first latch is not read yet
	s_read 0x42
	s_in 0x42				// the high byte from before the terminal count
	s_do S_END

	.bss
notes:	.space 4096
	.space 4096
stack_top:
