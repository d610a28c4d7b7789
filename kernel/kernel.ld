/* Link map of the kernel image: loaded at 1 MiB, boot tables at fixed offsets. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(kernel_entry)

PHDRS
{
  boot PT_LOAD FLAGS(5);   /* header, tables, code, read-only data: R X */
  data PT_LOAD FLAGS(6);   /* data and zero-initialised data: R W */
}

SECTIONS
{
  . = 0x100000;

  .boot : {
    KEEP(*(.boot.multiboot))
    . = 0x100;
    KEEP(*(.boot.idt))
    . = 0x900;
    KEEP(*(.boot.gdt))
    . = 0x950;
    KEEP(*(.boot.tss))
    . = 0x9B8;
    /* double_fault_handler, kernel_entry, fatal_paint, in this order */
    KEEP(*(.text.boot.0))
    KEEP(*(.text.boot.1))
    KEEP(*(.text.boot.2))
    *(.text .text.*)
  } :boot =0

  .rodata : {
    *(.rodata .rodata.*)
  } :boot

  . = ALIGN(4096);
  .data : {
    *(.data .data.*)
  } :data

  .bss (NOLOAD) : {
    *(.bss .bss.*)
    *(COMMON)
  } :data
  kernel_end = .;

  .init_array : { *(.init_array .init_array.* .ctors .ctors.*) }
  /DISCARD/ : { *(.note.GNU-stack) *(.comment) *(.eh_frame) *(.note.*) }
}

ASSERT(SIZEOF(.init_array) == 0, "no static constructors allowed")
ASSERT(boot_idt == 0x100100, "boot_idt must sit at offset 0x100")
ASSERT(boot_gdt == 0x100900, "boot_gdt must sit at offset 0x900")
ASSERT(boot_tss == 0x100950, "boot_tss must sit at offset 0x950")
ASSERT(double_fault_handler == 0x1009B8, "code must start at offset 0x9B8")
ASSERT(kernel_entry > double_fault_handler, "kernel_entry follows double_fault_handler")
ASSERT(fatal_paint > kernel_entry, "fatal_paint follows kernel_entry")
ASSERT(SIZEOF(.boot) <= 0x100000, "image too large")
