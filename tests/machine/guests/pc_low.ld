/* The loader test kernel with a segment at 0x8800-0x9400, over 0x9000 and below its image at 1 MiB (after the text in
   the file, so that the multiboot header stays in its first 8 KiB). */
ENTRY(kernel_entry)
SECTIONS {
  . = 0x100000;
  .text : { *(.text*) }
  .low 0x8800 : { *(.low) }
  . = 0x101000;
  .data : { *(.data*) *(.rodata*) }
  .bss : { *(.bss*) }
  kernel_end = .;
}
