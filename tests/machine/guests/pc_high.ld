/* A higher-half kernel: its boot code at 1 MiB, where the loader jumps, the rest linked at 3 GiB + 1 MiB and loaded behind it. */
ENTRY(kernel_entry)
HIGH = 0xC0000000;
SECTIONS {
  . = 0x100000;
  .boot : { *(.boot) }
  . = ALIGN(4096) + HIGH;
  .text : AT(ADDR(.text) - HIGH) { *(.text*) }
  . = ALIGN(4096);
  .data : AT(ADDR(.data) - HIGH) { *(.data*) *(.rodata*) }
  .bss : AT(ADDR(.bss) - HIGH) { *(.bss*) }
  kernel_end = .;
}
