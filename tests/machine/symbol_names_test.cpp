// Naming addresses: by the symbol whose size holds them (the machine's traces) and by the nearest code symbol below
// (the QEMU backend's stops), with a function before a label at one address.
#include <gtest/gtest.h>

#include "core/symbols.h"

using namespace tovrask;

namespace {

symbol_table table() {
  symbol_table t;
  t.add({"entry", 0x1000, 0, true, false});    // a label in code
  t.add({"main", 0x1000, 0x20, true, true});   // a function at the same address
  t.add({"helper", 0x1040, 0x10, true, true});
  t.add({"tail", 0x1060, 0, true, false});     // hand-written code, no size
  t.add({"data", 0x1100, 4, false, false});    // an object: never a name for code
  t.seal();
  return t;
}

} // namespace

TEST(SymbolNames, NearestBelowAndInsideTheirSize) {
  symbol_table t = table();
  struct row {
    uint32_t address;
    std::string nearest, described;
    bool function;
  };
  const row rows[] = {
      {0x0fff, "0xfff", "0xfff", false},
      {0x1000, "main", "main", true},
      {0x1004, "main+0x4", "main+0x4", false},
      {0x1030, "main+0x30", "entry+0x30", false}, // past main's size: only the label's reach
      {0x1040, "helper", "helper", true},
      {0x1055, "helper+0x15", "entry+0x55", false},
      {0x1060, "tail", "tail", false},
      {0x1104, "tail+0xa4", "tail+0xa4", false}, // data is no code symbol
  };
  for (auto& r : rows) {
    EXPECT_EQ(t.nearest(r.address), r.nearest) << std::hex << r.address;
    EXPECT_EQ(t.describe(r.address), r.described) << std::hex << r.address;
    EXPECT_EQ(t.function_at(r.address), r.function) << std::hex << r.address;
  }
}

// A symbol names an address only within its own image's code: past the last
// segment lies another image's code (QEMU once named the hypervisor's
// `sim_call+0x22fca90` by the guest's last function), and a gap between
// segments is no one's.
TEST(SymbolNames, OnlyWithinTheImagesOwnCode) {
  symbol_table t = table();
  t.bound({{0x1000, 0x1070}, {0x1200, 0x1210}});
  struct row {
    uint32_t address;
    std::string nearest, described;
  };
  const row rows[] = {
      {0x0fff, "0xfff", "0xfff"},
      {0x1004, "main+0x4", "main+0x4"},
      {0x106f, "tail+0xf", "tail+0xf"},       // the last byte of the code
      {0x1070, "0x1070", "0x1070"},           // the first byte past it
      {0x1104, "0x1104", "0x1104"},           // between the segments
      {0x1204, "tail+0x1a4", "tail+0x1a4"},   // a second segment, named from below
      {0x2401170, "0x2401170", "0x2401170"},  // another image's code far above
  };
  for (auto& r : rows) {
    EXPECT_EQ(t.nearest(r.address), r.nearest) << std::hex << r.address;
    EXPECT_EQ(t.describe(r.address), r.described) << std::hex << r.address;
  }
}
