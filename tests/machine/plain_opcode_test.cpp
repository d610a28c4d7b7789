// The sizes told from opcode bytes alone, each against Capstone's decode of the same bytes, over every ModRM and SIB byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/disasm.h"
#include "core/plain_opcode.h"

using namespace tovrask;

namespace {

// Capstone's size of the first instruction of `bytes` followed by a NOP; 0
// when it decodes none.
uint32_t capstone_size(std::vector<uint8_t> bytes) {
  bytes.push_back(0x90);
  auto starts = disassembler::shared().starts(bytes);
  return starts.size() >= 2 ? starts[1] : 0;
}

std::string hex(const std::vector<uint8_t>& b) {
  std::string s;
  for (uint8_t x : b) s += "0123456789abcdef"[x >> 4], s += "0123456789abcdef"[x & 15], s += ' ';
  return s;
}

// Every size given is Capstone's, the screen still finds it defined, and
// the same bytes cut short by one give none.
void check(std::vector<uint8_t> head, int& taken) {
  head.resize(15, 0x12); // displacements and immediates: bytes that are no prefix or opcode of their own
  auto size = plain_opcode_size(head);
  if (!size) return;
  ++taken;
  std::vector<uint8_t> insn(head.begin(), head.begin() + *size);
  ASSERT_EQ(capstone_size(insn), *size) << hex(insn);
  ASSERT_EQ(disassembler::shared().screen(insn).what, screened_insn::kind::defined) << hex(insn);
  insn.pop_back();
  ASSERT_FALSE(plain_opcode_size(insn)) << hex(insn) << "cut short";
}

TEST(plain_opcode, every_size_it_gives_is_capstones_for_every_operand_encoding) {
  int taken = 0;
  for (int op = 0; op < 256; ++op) {
    std::vector<std::vector<uint8_t>> heads;
    const bool two_byte = op == 0x0F;
    for (int second = 0; second < (two_byte ? 256 : 1); ++second) {
      std::vector<uint8_t> opcode{uint8_t(op)};
      if (two_byte) opcode.push_back(uint8_t(second));
      for (int modrm = 0; modrm < 256; ++modrm) {
        const bool sib = (modrm & 7) == 4 && modrm >> 6 != 3;
        for (int s = 0; s < (sib ? 256 : 1); ++s) {
          std::vector<uint8_t> b = opcode;
          b.push_back(uint8_t(modrm));
          if (sib) b.push_back(uint8_t(s));
          check(b, taken);
          if (HasFatalFailure()) return;
        }
      }
    }
  }
  // Most of the one-byte map and the common two-byte opcodes: a shortcut
  // that quietly took nothing would pass the loop above.
  EXPECT_GT(taken, 400000);
}

// What it leaves to the decoder: prefixes, what a model may reject, forms
// that are #UD with some operands.
TEST(plain_opcode, prefixes_rare_and_rejectable_encodings_are_left_to_the_decoder) {
  const std::vector<std::vector<uint8_t>> rows = {
      {0xF0, 0x01, 0x00},       // lock add
      {0x66, 0x89, 0xC0},       // mov ax, ax
      {0xF3, 0x90},             // pause
      {0x0F, 0x31},             // rdtsc
      {0x0F, 0x44, 0xC0},       // cmove
      {0x0F, 0xA2},             // cpuid
      {0x8D, 0xC0},             // lea of a register
      {0xFF, 0xD8},             // lcall through a register
      {0xFF, 0xEB},             // ljmp through a register
      {0xFF, 0x18},             // lcall through memory
      {0xC4, 0xC0, 0x00},       // VEX, or les of a register
      {0xC6, 0xC8, 0x00},       // C6 /1
      {0xDB, 0xF1},             // fcomi
      {0x8E, 0xD8},             // mov ds, eax
      {0xF6, 0xC8, 0x00},       // test /1
      {},
  };
  for (auto& r : rows) EXPECT_FALSE(plain_opcode_size(r)) << hex(r);
}

} // namespace
