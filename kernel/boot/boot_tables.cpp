// The boot IDT, GDT and TSS, as constant data at fixed offsets of the image.
#include "boot/boot_tables.h"

namespace {

// Only the double fault has a gate: any other exception or interrupt meets
// an empty gate, and the processor turns that second fault into a double
// fault (Intel SDM vol. 3, 6.15, interrupt 8).
constexpr boot_idt_table make_boot_idt() {
  boot_idt_table table{};
  table.gates[VEC_DOUBLE_FAULT] = interrupt_gate(DOUBLE_FAULT_HANDLER_ADDR, SEL_KERNEL_CODE);
  return table;
}

constexpr uint32_t FLAT_LIMIT = 0xFFFFF; // in 4 KiB pages: 4 GiB

constexpr boot_gdt_table make_boot_gdt() {
  boot_gdt_table table{};
  table.entries[SEL_TSS / 8] =  // available 32-bit TSS, byte granular, 104 bytes
      make_segment(BOOT_TSS_ADDR, BOOT_TSS_SIZE - 1, SEG_ACCESS_TSS_AVAILABLE, SEG_FLAGS_BYTE);
  table.entries[SEL_KERNEL_CODE / 8] =  // flat 32-bit code, DPL 0
      make_segment(0, FLAT_LIMIT, SEG_ACCESS_KERNEL_CODE, SEG_FLAGS_4K_32BIT);
  table.entries[SEL_KERNEL_DATA / 8] =  // flat 32-bit data, DPL 0
      make_segment(0, FLAT_LIMIT, SEG_ACCESS_KERNEL_DATA, SEG_FLAGS_4K_32BIT);
  table.entries[SEL_USER_CODE / 8] =  // flat 32-bit code, DPL 3
      make_segment(0, FLAT_LIMIT, SEG_ACCESS_USER_CODE, SEG_FLAGS_4K_32BIT);
  table.entries[SEL_USER_DATA / 8] =  // flat 32-bit data, DPL 3
      make_segment(0, FLAT_LIMIT, SEG_ACCESS_USER_DATA, SEG_FLAGS_4K_32BIT);
  return table;
}

constexpr tss32 make_boot_tss() {
  tss32 tss{};
  tss.ss0 = SEL_KERNEL_DATA;
  tss.iomap_base = sizeof(tss32); // no I/O permission bitmap
  return tss;
}

constexpr boot_idt_table idt_image = make_boot_idt();
constexpr boot_gdt_table gdt_image = make_boot_gdt();

constexpr bool bytes_are(const segment_descriptor& d, const uint8_t (&expected)[8]) {
  for (int i = 0; i < 8; ++i)
    if (d.bytes[i] != expected[i]) return false;
  return true;
}

// The tables byte for byte.
static_assert(idt_image.gates[8].offset_low == 0x09B8 && idt_image.gates[8].selector == 0x0010 &&
              idt_image.gates[8].reserved == 0 && idt_image.gates[8].type_attributes == 0x8E &&
              idt_image.gates[8].offset_high == 0x0010);
static_assert(bytes_are(gdt_image.entries[0], {0, 0, 0, 0, 0, 0, 0, 0}));
static_assert(bytes_are(gdt_image.entries[1], {0x67, 0x00, 0x50, 0x09, 0x10, 0x89, 0x00, 0x00}));
static_assert(bytes_are(gdt_image.entries[2], {0xFF, 0xFF, 0x00, 0x00, 0x00, 0x9B, 0xCF, 0x00}));
static_assert(bytes_are(gdt_image.entries[3], {0xFF, 0xFF, 0x00, 0x00, 0x00, 0x93, 0xCF, 0x00}));
static_assert(bytes_are(gdt_image.entries[4], {0xFF, 0xFF, 0x00, 0x00, 0x00, 0xFB, 0xCF, 0x00}));
static_assert(bytes_are(gdt_image.entries[5], {0xFF, 0xFF, 0x00, 0x00, 0x00, 0xF2, 0xCF, 0x00}));
static_assert(bytes_are(gdt_image.entries[6], {0, 0, 0, 0, 0, 0, 0, 0}));

} // namespace

extern "C" {
[[gnu::section(".boot.idt"), gnu::used]] constinit const boot_idt_table boot_idt = idt_image;
[[gnu::section(".boot.gdt"), gnu::used]] constinit boot_gdt_table boot_gdt = gdt_image;
[[gnu::section(".boot.tss"), gnu::used]] constinit tss32 boot_tss = make_boot_tss();
}
