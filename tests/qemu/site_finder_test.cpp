// The disassembly sweep finds exactly the simulator calls and spins of an image.
#include <gtest/gtest.h>

#include <algorithm>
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

// Sweeps from symbols the first sweep did not pass through are bounded by
// eight times the section's size: a call only the last of them would see is
// found while the budget lasts, and not once the symbols before it spent it.
TEST(SiteFinder, SweepsFromSymbolsStopAtTheSectionsBudget) {
  const struct {
    const char* image;
    bool found;
  } rows[] = {
      {TINY_DIR "/tiny_sweep_free.elf", true},
      {TINY_DIR "/tiny_sweep_spent.elf", false},
  };
  for (const auto& r : rows) {
    auto image = tovrask::elf_image::read_file(r.image);
    auto sites = find_code_sites(image);
    uint32_t hidden = image.symbols().address_of("hidden_site");
    bool found = std::find(sites.magic.begin(), sites.magic.end(), hidden) != sites.magic.end();
    EXPECT_EQ(found, r.found) << r.image;
    EXPECT_EQ(sites.magic.size(), r.found ? 1u : 0u) << r.image;
  }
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
