// Physical memory's clear between runs: every byte reads zero again, whether a few pages or most of a bank were written, and the host addresses stay.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/memory.h"

using namespace tovrask;

namespace {

TEST(physical_memory, clear_zeroes_what_was_written_and_keeps_the_host_addresses) {
  struct row {
    const char* name;
    uint32_t pages_written; // of 1024 in the bank
    bool read_others;       // pages only read map the zero page and stay as they are
  } rows[] = {
      {"nothing", 0, false},
      {"a few pages", 3, true},
      {"most of the bank", 900, false},
      {"every page", 1024, true},
  };
  for (auto& r : rows) {
    physical_memory m;
    auto& bank = m.add_bank(0x100000, 1024 * 4096, "ram");
    uint8_t* host = bank.host;
    volatile uint8_t sum = 0;
    for (uint32_t p = 0; p < 1024; ++p) {
      if (p < r.pages_written) std::memset(host + p * 4096 + (p * 37) % 4000, 0xA5, 96);
      else if (r.read_others) sum = sum + host[p * 4096];
    }
    for (int pass = 0; pass < 2; ++pass) {
      m.clear();
      ASSERT_EQ(m.banks()[0].host, host) << r.name;
      auto all = m.bytes(0x100000, 1024 * 4096);
      EXPECT_TRUE(std::all_of(all.begin(), all.end(), [](uint8_t b) { return b == 0; })) << r.name << ", pass " << pass;
      m.write32(0x100000 + 4096 * 5 + 8, 0xDEADBEEF); // written again after a clear
      EXPECT_EQ(m.read32(0x100000 + 4096 * 5 + 8), 0xDEADBEEFu) << r.name;
    }
  }
}

} // namespace
