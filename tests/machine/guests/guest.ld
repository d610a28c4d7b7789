/* Test guests: linked at 1 MiB like the kernel, text then data then bss. */
ENTRY(kernel_entry)
SECTIONS {
  . = 0x100000;
  .text : { *(.text*) }
  . = ALIGN(4096);
  .data : { *(.data*) *(.rodata*) }
  .bss : { *(.bss*) }
  kernel_end = .;
}
