// A multiboot kernel that keeps time with the local APIC's timer, the same on the machine and on QEMU: CPUID's
// APIC bit and IA32_APIC_BASE, ten periodic ticks waited for in hlt, a one-shot count that fires once, one held
// back by TPR until TPR drops; then an exit through the debug-exit port with the number of interrupts. With
// STORM, the periodic count is 1 and the ticks wanted never come; with TPR_HALT, TPR holds every tick back.
#define CODE 0x08
#define DATA 0x10
#define INTERRUPT_GATE 0x8E
#define COM1 0x3F8
#define APIC 0xFEE00000
#define APIC_TPR (APIC + 0x80)
#define APIC_EOI (APIC + 0xB0)
#define APIC_SVR (APIC + 0xF0)
#define APIC_IRR2 (APIC + 0x220)		// IRR of vectors 0x40-0x5F
#define APIC_LVT_TIMER (APIC + 0x320)
#define APIC_LVT_LINT0 (APIC + 0x350)
#define APIC_INITIAL (APIC + 0x380)
#define APIC_CURRENT (APIC + 0x390)
#define APIC_DIVIDE (APIC + 0x3E0)
#define LVT_MASKED 0x10000
#define LVT_PERIODIC 0x20000

#include "flat_boot.inc"

	.text
	kernel_start CODE, DATA

	pic_setup 0xFF				// every IRQ masked at the 8259A
	idt_gate 0x40, periodic_tick, INTERRUPT_GATE
	idt_gate 0x41, tick, INTERRUPT_GATE
	idt_gate 0x42, tick, INTERRUPT_GATE
	idt_gate 0xFF, spurious, INTERRUPT_GATE
	lidt idt_desc

	mov $1, %eax; cpuid
	shr $9, %edx; and $1, %edx
	mov $m_cpuid, %esi; call puts
	mov %edx, %eax; call hex32; call newline
	mov $0x1B, %ecx; rdmsr
	mov $m_base, %esi; call puts
	call hex32; call newline

	movl $LVT_MASKED, APIC_LVT_LINT0	// the 8259A's ExtINT off
	movl $0x1FF, APIC_SVR			// software-enabled, spurious vector 0xFF
	movl $0xB, APIC_DIVIDE			// divide by 1: a nanosecond a count
	movl $LVT_PERIODIC | 0x40, APIC_LVT_TIMER
#ifdef TPR_HALT
	movl $0xF0, APIC_TPR			// every class held back: hlt can never be woken
#endif
#ifdef STORM
	movl $1, APIC_INITIAL			// every 2 ns: an interrupt after every instruction
#define WANT_TICKS 0xFFFFFFF
#else
	movl $50000, APIC_INITIAL		// 50 us periods
#define WANT_TICKS 10
#endif
	sti
1:	hlt
	cmpl $WANT_TICKS, ticks
	jb 1b
	mov $m_periodic, %esi; call puts
	mov ticks, %eax; call hex32; call newline

	movl $0x41, APIC_LVT_TIMER		// one-shot
	movl $200000, APIC_INITIAL
	hlt
	mov $m_one_shot, %esi; call puts
	mov ticks, %eax; call hex32
	mov $' ', %al; call putc
	mov APIC_CURRENT, %eax; call hex32; call newline

	movl $0x40, APIC_TPR			// class 4 held back
	movl $0x42, APIC_LVT_TIMER
	movl $1000, APIC_INITIAL
	mov $100000000, %ecx			// until the count-out waits in IRR, however late QEMU's timer runs
2:	testl $0x4, APIC_IRR2
	jnz 3f
	loop 2b
3:
	mov $m_held, %esi; call puts
	mov ticks, %eax; call hex32
	mov $' ', %al; call putc
	mov APIC_IRR2, %eax; call hex32; call newline
	movl $0, APIC_TPR
	jmp 4f					// taken at the next block, as on QEMU
4:	cli
	mov $m_released, %esi; call puts
	mov ticks, %eax; call hex32; call newline
	mov ticks, %eax
	out %eax, $0xF4
	jmp .

// The periodic count masks itself at the ticks wanted, and a count-out that was already on its way then is not
// counted: how late QEMU's timer runs under load does not show.
periodic_tick:
	cmpl $WANT_TICKS, ticks
	jae 1f
	incl ticks
	cmpl $WANT_TICKS, ticks
	jb 1f
	movl $LVT_MASKED, APIC_LVT_TIMER
1:	movl $0, APIC_EOI
	iret

tick:
	incl ticks
	movl $0, APIC_EOI
	iret

spurious:
	incl ticks
	iret

newline:
	mov $'\n', %al
	jmp putc

#include "serial.inc"

	.data
	flat_gdt
idt_desc:
	.word 256 * 8 - 1
	.long idt
m_cpuid:	.asciz "CPUID APIC "
m_base:		.asciz "IA32_APIC_BASE "
m_periodic:	.asciz "periodic ticks "
m_one_shot:	.asciz "one-shot ticks, current count "
m_held:		.asciz "held by TPR: ticks, IRR "
m_released:	.asciz "released: ticks "

	.bss
	.align 8
idt:	.space 256 * 8
ticks:	.long 0
	.space 4096
stack_top:
