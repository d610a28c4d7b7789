// The disassembly sweep finds exactly the simulator calls and spins of an image.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/elf_image.h"
#include "error.h"
#include "site_finder.h"

using namespace tovrask::qemu;

TEST(SiteFinder, FindsEveryMagicInstructionAndTheSpinOfTheTinyGuest) {
  auto image = tovrask::elf_image::read_file(TINY_DIR "/tiny_print.elf");
  auto sites = find_code_sites(image);
  auto first = image.symbols().find("site_print");
  auto spin = image.symbols().find("site_spin");
  ASSERT_TRUE(first && spin);
  // Six xchg %ebx,%ebx (one with no simulator code in EBX) and one jmp .
  ASSERT_EQ(sites.magic.size(), 6u);
  EXPECT_EQ(sites.magic.front(), first->address);
  EXPECT_TRUE(std::is_sorted(sites.magic.begin(), sites.magic.end()));
  EXPECT_LT(sites.magic.back(), spin->address);
  EXPECT_EQ(sites.spin, std::vector<uint32_t>{spin->address});
  EXPECT_EQ(image.entry(), image.symbols().address_of("_start"));
}

TEST(SiteFinder, ABackwardJumpIsNoSpin) {
  auto image = tovrask::elf_image::read_file(TINY_DIR "/tiny_loop.elf");
  auto sites = find_code_sites(image);
  EXPECT_TRUE(sites.magic.empty());
  EXPECT_TRUE(sites.spin.empty());
}

TEST(SiteFinder, NamesAddressesBySymbol) {
  auto image = tovrask::elf_image::read_file(TINY_DIR "/tiny_print.elf");
  uint32_t print = image.symbols().address_of("site_print");
  struct row {
    uint32_t address;
    std::string name;
  };
  const row rows[] = {
      {print, "site_print"},
      {print + 2, "site_print+0x2"},
      {image.symbols().address_of("site_spin"), "site_spin"},
      {image.entry() + 1, "_start+0x1"},
      {0x1000, "0x1000"},  // below every symbol
  };
  for (const auto& r : rows) EXPECT_EQ(image.symbols().nearest(r.address), r.name);
}

TEST(ElfImage, RejectsWhatIsNoI386Executable) {
  using tovrask::elf_image;
  using tovrask::image_error;
  EXPECT_THROW(elf_image::read_file("/nonexistent/kernel.elf"), image_error);
  EXPECT_THROW(elf_image::read_file(TINY_DIR "/tiny_print.o"), image_error);  // relocatable
  EXPECT_THROW(elf_image::read_file("/proc/self/exe"), image_error);          // 64-bit
}
