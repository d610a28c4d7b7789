/* Link map of the hypervisor: a low boot stub run where the loader puts it, the rest linked high. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(hv_boot)

HV_PHYS_BASE = 0x100000;
HV_VIRT_BASE = 0xFFC00000;
HV_VIRT_OFFSET = HV_VIRT_BASE - HV_PHYS_BASE;

PHDRS
{
  boot PT_LOAD FLAGS(5);  /* multiboot header and the stub that turns paging on: identity, R X */
  text PT_LOAD FLAGS(5);  /* code and read-only data, linked high: R X */
  data PT_LOAD FLAGS(6);  /* data, tables and stacks, linked high: R W */
}

SECTIONS
{
  . = HV_PHYS_BASE;
  .boot : {
    KEEP(*(.boot.multiboot))
    *(.boot.text)
  } :boot

  . = ALIGN(4096);
  . += HV_VIRT_OFFSET;
  hv_high_start = .;
  .text : AT(ADDR(.text) - HV_VIRT_OFFSET) {
    *(.text .text.*)
  } :text
  .rodata : AT(ADDR(.rodata) - HV_VIRT_OFFSET) {
    *(.rodata .rodata.*)
  } :text

  . = ALIGN(4096);
  .data : AT(ADDR(.data) - HV_VIRT_OFFSET) {
    *(.data .data.*)
  } :data
  .bss (NOLOAD) : AT(ADDR(.bss) - HV_VIRT_OFFSET) {
    *(.bss .bss.*)
    *(COMMON)
  } :data
  . = ALIGN(4096);
  hv_end = .;
  hv_page_count = (hv_end - HV_VIRT_BASE) >> 12;

  .init_array : { *(.init_array .init_array.* .ctors .ctors.*) }
  /DISCARD/ : { *(.note.GNU-stack) *(.comment) *(.eh_frame) *(.note.*) }
}

ASSERT(SIZEOF(.init_array) == 0, "no static constructors allowed")
ASSERT(hv_boot < 0x102000, "the multiboot header and the stub lie in the first 8 KiB")
ASSERT(hv_high_start == ALIGN(HV_PHYS_BASE + SIZEOF(.boot), 4096) + HV_VIRT_OFFSET, "the high part follows the stub page by page")
ASSERT(hv_end - HV_VIRT_BASE <= 0x400000, "the hypervisor fits its one page table")
