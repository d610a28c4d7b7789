// tss_base reassembles the TSS address from the boot GDT's split base field.
#include <gtest/gtest.h>

#include "boot/boot_tables.h"
#include "support/seams.h"
#include "x86/cpu.h"

namespace {

TEST(Tss, BaseOfTheBootGdtIsTheBootTss) {
  seam::reset();
  seam::cpu().gdt_base = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&boot_gdt));
  EXPECT_EQ(tss_base(), static_cast<uint32_t>(BOOT_TSS_ADDR));
}

TEST(Tss, EveryBaseByteComesFromItsOwnField) {
  // A distinct value in each of the four base bytes catches a field read
  // from the wrong byte or combined with the wrong operator.
  segment_descriptor gdt[2] = {{}, make_segment(0xA1B2C3D4, 0x67, SEG_ACCESS_TSS_AVAILABLE, SEG_FLAGS_BYTE)};
  seam::reset();
  seam::cpu().gdt_base = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(gdt));
  EXPECT_EQ(tss_base(), 0xA1B2C3D4u);
}

TEST(Tss, Esp0IsTheWordAtOffsetFour) {
  tss32 tss{};
  segment_descriptor gdt[2] = {
      {}, make_segment(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&tss)), 0x67, SEG_ACCESS_TSS_AVAILABLE,
                       SEG_FLAGS_BYTE)};
  seam::reset();
  seam::cpu().gdt_base = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(gdt));
  set_esp0(0xCAFEF00D);
  EXPECT_EQ(tss.esp0, 0xCAFEF00Du);
  EXPECT_EQ(get_esp0(), 0xCAFEF00Du);
  EXPECT_EQ(tss.ss0, 0);
}

} // namespace
