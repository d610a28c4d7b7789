/* Links a tiny test guest at 1 MiB with its multiboot header first. */
ENTRY(_start)
SECTIONS {
  . = 0x100000;
  .text : { *(.multiboot) *(.text) }
  .data : { *(.data) }
}
