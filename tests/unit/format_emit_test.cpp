// emit_unsigned and emit_hex8, the digit emitters behind "b" and "t".
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "format_render.h"

namespace {

// Uses a fresh capture for each call, so out.text holds the digits of this value alone.
std::string unsigned_digits(uint32_t value, int radix) {
  render::capture out;
  emit_unsigned(value, radix, render::record, &out);
  return out.text;
}

std::string hex8(uint32_t value) {
  render::capture out;
  emit_hex8(value, render::record, &out);
  return out.text;
}

// Digits come most significant first without leading zeros, yet 0 still prints one digit. 35 in
// radix 3 is 27 + 0 * 9 + 2 * 3 + 2, so 1022. Radix 2 gives the longest result, 32 digits when bit
// 31 is set.
TEST(FormatEmit, Unsigned) {
  const struct {
    uint32_t value;
    int radix;
    std::string want;
  } cases[] = {
      {0, 10, "0"},
      {0, 2, "0"},
      {0, 16, "0"},
      {7, 10, "7"},
      {35, 3, "1022"},
      {255, 16, "ff"},
      {0xDEADBEEF, 8, "33653337357"},
      {UINT32_MAX, 10, "4294967295"},
      {UINT32_MAX, 16, "ffffffff"},
      {UINT32_MAX, 2, std::string(32, '1')},
      {0x80000000, 2, "1" + std::string(31, '0')},
      // Radixes without digits print in decimal.
      {255, 0, "255"},
      {255, 1, "255"},
      {255, 17, "255"},
      {255, -2, "255"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(unsigned_digits(c.value, c.radix), c.want) << c.value << " radix " << c.radix;
}

// Eight digits whatever the value: 0xAB gets six leading zeros, and 0x10000000 keeps the zeros
// after its 1.
TEST(FormatEmit, Hex8) {
  const struct {
    uint32_t value;
    const char* want;
  } cases[] = {
      {0, "00000000"},
      {0xAB, "000000ab"},
      {0xDEADBEEF, "deadbeef"},
      {0x10000000, "10000000"},
      {UINT32_MAX, "ffffffff"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex8(c.value), c.want) << c.value;
}

} // namespace
