// The decode that keeps rejected encodings from the engine's translator: what the processor makes of each instruction start.
#include <gtest/gtest.h>

#include <vector>

#include "core/cpu.h"
#include "core/disasm.h"
#include "core/memory.h"
#include "core/translation_screen.h"

using namespace tovrask;

namespace {

using kind = screened_insn::kind;

struct row {
  const char* name;
  std::vector<uint8_t> bytes;
  kind what;
  uint32_t size; // defined only
};

// The machine's processor is a 486: what came later raises #UD; the 486's
// own additions and CPUID (which later 486s have) run.
TEST(translation_screen, instructions_the_486_lacks_are_undefined) {
  const row rows[] = {
      {"bswap (486)", {0x0F, 0xC8}, kind::defined, 2},
      {"xadd (486)", {0x0F, 0xC1, 0xC8}, kind::defined, 3},
      {"cmpxchg (486)", {0x0F, 0xB1, 0xC8}, kind::defined, 3},
      {"invlpg (486)", {0x0F, 0x01, 0x38}, kind::defined, 3},
      {"cpuid", {0x0F, 0xA2}, kind::defined, 2},
      {"mov eax, cr0", {0x0F, 0x20, 0xC0}, kind::defined, 3},
      {"mov cr3, eax", {0x0F, 0x22, 0xD8}, kind::defined, 3},
      {"pause (rep nop)", {0xF3, 0x90}, kind::defined, 2},
      {"bsf", {0x0F, 0xBC, 0xC0}, kind::defined, 3},
      {"lgdt", {0x0F, 0x01, 0x10}, kind::defined, 3},
      {"smsw eax", {0x0F, 0x01, 0xE0}, kind::defined, 3},
      {"les eax, [eax]", {0xC4, 0x00}, kind::defined, 2},
      {"fld1", {0xD9, 0xE8}, kind::defined, 2},
      {"sete al", {0x0F, 0x94, 0xC0}, kind::defined, 3},
      {"monitor (SSE3)", {0x0F, 0x01, 0xC8}, kind::undefined, 0},
      {"rsm (Pentium)", {0x0F, 0xAA}, kind::undefined, 0},
      {"vzeroupper (VEX)", {0xC5, 0xF8, 0x77}, kind::undefined, 0},
      {"fisttp (SSE3)", {0xDD, 0x08}, kind::undefined, 0},
      {"cmove (P6)", {0x0F, 0x44, 0xC0}, kind::undefined, 0},
      {"cmovne after a size prefix", {0x66, 0x0F, 0x45, 0xC0}, kind::undefined, 0},
      {"rdtsc (Pentium)", {0x0F, 0x31}, kind::undefined, 0},
      {"rdmsr (Pentium)", {0x0F, 0x32}, kind::undefined, 0},
      {"cmpxchg8b (Pentium)", {0x0F, 0xC7, 0x08}, kind::undefined, 0},
      {"mov eax, cr4 (Pentium)", {0x0F, 0x20, 0xE0}, kind::undefined, 0},
      {"mov cr4, eax (Pentium)", {0x0F, 0x22, 0xE0}, kind::undefined, 0},
      {"the long nop (P6)", {0x0F, 0x1F, 0x40, 0x00}, kind::undefined, 0},
      {"sysenter (P6)", {0x0F, 0x34}, kind::undefined, 0},
      {"fcmovb (P6)", {0xDA, 0xC1}, kind::undefined, 0},
      {"fcomi (P6)", {0xDB, 0xF1}, kind::undefined, 0},
      {"movd mm0, eax (MMX)", {0x0F, 0x6E, 0xC0}, kind::undefined, 0},
      {"xorps (SSE)", {0x0F, 0x57, 0xC0}, kind::undefined, 0},
      {"popcnt", {0xF3, 0x0F, 0xB8, 0xC0}, kind::undefined, 0},
      {"tzcnt (bsf on a 486)", {0xF3, 0x0F, 0xBC, 0xC0}, kind::undefined, 0},
      {"endbr32", {0xF3, 0x0F, 0x1E, 0xFB}, kind::undefined, 0},
  };
  const disassembler& d = disassembler::shared();
  for (auto& r : rows) {
    screened_insn s = d.screen(r.bytes);
    EXPECT_EQ(s.what, r.what) << r.name;
    if (r.what == kind::defined) {
      EXPECT_EQ(s.size, r.size) << r.name;
    }
  }
}

TEST(translation_screen, lock_and_far_transfers_are_judged_as_the_processor_does) {
  const row rows[] = {
      {"lock add to memory", {0xF0, 0x01, 0x00}, kind::defined, 3},
      {"lock xchg, memory first", {0xF0, 0x87, 0x08}, kind::defined, 3},
      {"lock cmpxchg", {0xF0, 0x0F, 0xB1, 0x08}, kind::defined, 4},
      {"lock bts on memory", {0xF0, 0x0F, 0xAB, 0x00}, kind::defined, 4},
      {"lock dec, after a size prefix", {0x66, 0xF0, 0xFF, 0x08}, kind::defined, 4},
      {"call through memory", {0xFF, 0x10}, kind::defined, 2},
      {"call through a register", {0xFF, 0xD0}, kind::defined, 2},
      {"lcall through memory", {0xFF, 0x18}, kind::defined, 2},
      {"ljmp through memory", {0xFF, 0x28}, kind::defined, 2},
      {"lcall through a register", {0xFF, 0xD8}, kind::undefined, 0},
      {"ljmp through a register", {0xFF, 0xEB}, kind::undefined, 0},
      {"ljmp through a register, 16-bit", {0x66, 0xFF, 0xEF}, kind::undefined, 0},
      {"lock cmp on memory", {0xF0, 0x39, 0x08}, kind::undefined, 0},
      {"lock cmpsb", {0xF0, 0xA6}, kind::undefined, 0},
      {"lock bt: not lockable", {0xF0, 0x0F, 0xA3, 0x00}, kind::undefined, 0},
      {"lock bts on a register", {0xF0, 0x0F, 0xAB, 0xC0}, kind::undefined, 0},
      {"lock xchg of registers", {0xF0, 0x87, 0xC1}, kind::undefined, 0},
      {"lock nop", {0xF0, 0x90}, kind::undefined, 0},
      {"lock after rep", {0xF3, 0xF0, 0x39, 0x08}, kind::undefined, 0},
      {"a fence this decoder cannot read", {0x0F, 0xAE, 0xE9}, kind::unknown, 0},
      {"nothing", {}, kind::unknown, 0},
  };
  const disassembler& d = disassembler::shared();
  for (auto& r : rows) {
    screened_insn s = d.screen(r.bytes);
    EXPECT_EQ(s.what, r.what) << r.name;
    if (r.what == kind::defined) {
      EXPECT_EQ(s.size, r.size) << r.name;
    }
  }
}

// The screen on a paged machine: tables at 0x1000 (directory) and 0x2000
// (the table for the first 4 MiB), the guest's bytes placed physically.
struct paged {
  physical_memory memory;
  cpu processor;
  translation_screen screen{memory, disassembler::shared(), processor};

  explicit paged(uint32_t cr4) {
    memory.add_bank(0, 1u << 20, "ram");
    processor.write(reg::cr3, 0x1000);
    processor.write(reg::cr4, cr4);
    processor.write(reg::cr0, 0x80000001); // PG | PE
    // PS is set: with CR4.PSE the entry maps 4 MiB from 0, without it the
    // bit is ignored and page 0 is a page table. (Frame bits 13-20 of a
    // 4 MiB entry are PSE-36's address bits 32-39: they stay clear.)
    memory.write32(0x1000, 0x81);
  }
  void map(uint32_t linear, uint32_t physical) { memory.write32((linear >> 12) * 4, physical | 1); }
  void put(uint32_t physical, std::vector<uint8_t> bytes) {
    for (size_t k = 0; k < bytes.size(); ++k) memory.bytes(physical + static_cast<uint32_t>(k), 1)[0] = bytes[k];
  }
  std::vector<uint8_t> at(uint32_t physical, uint32_t n) {
    auto b = memory.bytes(physical, n);
    return {b.begin(), b.end()};
  }
};

constexpr uint8_t rdtsc[] = {0x0F, 0x31}; // rejected by a 486
const std::vector<uint8_t> ud2 = {0x0F, 0x0B};

// The linear address 0x10000 reads physical 0x30000 through the table, or
// 0x10000 itself through the 4 MiB page; rdtsc lies at one, a nop at the other.
TEST(translation_screen, a_large_page_entry_is_a_table_unless_cr4_pse_is_set) {
  struct {
    const char* name;
    uint32_t cr4;
    uint32_t rdtsc_at, nop_at;
  } rows[] = {
      {"PSE clear: walked as a table", 0, 0x30000, 0x10000},
      {"PSE set: one 4 MiB page", 1u << 4, 0x10000, 0x30000},
  };
  for (auto& r : rows) {
    paged p(r.cr4);
    p.map(0x10000, 0x30000);
    p.put(r.rdtsc_at, {rdtsc[0], rdtsc[1]});
    p.put(r.nop_at, {0x90, 0x90});
    p.screen.fetched(0x10000, 1);
    EXPECT_EQ(p.screen.rejected(), 1u) << r.name;
    EXPECT_EQ(p.at(r.rdtsc_at, 2), ud2) << r.name;
    EXPECT_EQ(p.at(r.nop_at, 2), (std::vector<uint8_t>{0x90, 0x90})) << r.name;
    p.screen.settle();
    EXPECT_EQ(p.at(r.rdtsc_at, 2), (std::vector<uint8_t>{rdtsc[0], rdtsc[1]})) << r.name << ": put back";
  }
}

// rdtsc's first byte ends one page, its second starts the next, which lies
// elsewhere; the byte physically after the first (0xA2: cpuid) is not read.
TEST(translation_screen, an_instruction_crossing_onto_a_page_elsewhere_is_read_from_there) {
  paged p(0);
  p.map(0x10000, 0x30000);
  p.map(0x11000, 0x50000);
  p.put(0x30FFF, {rdtsc[0], 0xA2});
  p.put(0x50000, {rdtsc[1]});
  p.screen.fetched(0x10FFF, 1);
  EXPECT_EQ(p.screen.rejected(), 1u);
  EXPECT_EQ(p.at(0x30FFF, 1)[0], ud2[0]);
  EXPECT_EQ(p.at(0x50000, 1)[0], ud2[1]);
  EXPECT_EQ(p.at(0x31000, 1)[0], 0xA2) << "the byte physically next is not the instruction's";
}

// After rdtsc at 0x10000 is shown as ud2: what the next fetch does to it.
TEST(translation_screen, the_ud2_stays_while_it_is_read_and_goes_once_the_fetch_moves_past) {
  struct {
    const char* name;
    uint32_t next_fetch;
    std::vector<uint8_t> then;
  } rows[] = {
      {"its second byte read", 0x10001, ud2},
      {"read again from its start", 0x10000, ud2},
      {"the instruction after it", 0x10002, {rdtsc[0], rdtsc[1]}},
  };
  for (auto& r : rows) {
    paged p(0);
    p.map(0x10000, 0x30000);
    p.put(0x30000, {rdtsc[0], rdtsc[1], 0x90, 0x90});
    p.screen.fetched(0x10000, 1);
    ASSERT_EQ(p.at(0x30000, 2), ud2) << r.name;
    p.screen.fetched(r.next_fetch, 1);
    EXPECT_EQ(p.at(0x30000, 2), r.then) << r.name;
    EXPECT_EQ(p.screen.rejected(), 1u) << r.name << ": the ud2 itself is no rejected instruction";
  }
}

} // namespace
