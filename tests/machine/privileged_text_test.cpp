// The privileged instructions' one text (guest/privileged_text.h) against the machine's disassembler, over every form the list knows.
#include <gtest/gtest.h>

#include <vector>

#include "core/disasm.h"
#include "guest/privileged_text.h"

using namespace tovrask;

namespace {

using bytes = std::vector<uint8_t>;

std::optional<std::string> described(const bytes& b, uint32_t* length = nullptr) {
  char text[64];
  if (!privileged::describe(b.data(), static_cast<uint32_t>(b.size()), text, sizeof text, length)) return std::nullopt;
  return std::string(text);
}

// Every encoding made of a prefix set, an opcode and a ModRM with each tail
// (SIB and displacement bytes): wherever the disassembler calls the bytes
// privileged, the list has them with its text and length, and wherever the
// list has them, the disassembler calls them privileged.
TEST(PrivilegedText, EveryFormIsSpelledAsTheDisassemblerSpellsIt) {
  const std::vector<bytes> prefix_sets = {{}, {0x66}, {0x67}, {0xF3}, {0xF2}, {0x64}, {0x3E}, {0x26}, {0x2E}, {0x36}, {0x65},
                                          {0x66, 0x67}, {0xF3, 0x66}, {0x64, 0x65}, {0x67, 0x2E}};
  std::vector<bytes> opcodes;
  for (uint8_t op : {0xF4, 0xEC, 0xED, 0xEE, 0xEF, 0x6C, 0x6D, 0x6E, 0x6F}) opcodes.push_back({op});
  for (uint8_t op : {0xE4, 0xE5, 0xE6, 0xE7})
    for (uint8_t port : {0x00, 0x09, 0x0A, 0x60, 0x80, 0xFF}) opcodes.push_back({op, port});
  for (uint8_t op : {0x06, 0x08, 0x09, 0x30, 0x32}) opcodes.push_back({0x0F, op});
  for (uint8_t op : {0x00, 0x01, 0x20, 0x21, 0x22, 0x23})
    for (unsigned modrm = 0; modrm < 256; ++modrm) opcodes.push_back({0x0F, op, static_cast<uint8_t>(modrm)});
  const std::vector<bytes> tails = {{0x00, 0x00, 0x00, 0x00, 0x00}, {0x25, 0x34, 0x12, 0x00, 0x00}, {0x88, 0xF0, 0xFF, 0xFF, 0xFF},
                                    {0x4C, 0x80, 0x01, 0x02, 0x03}, {0xE5, 0x09, 0x00, 0x00, 0x80}, {0x24, 0x7F, 0x10, 0x00, 0x00}};
  const disassembler& d = disassembler::shared();
  unsigned compared = 0;
  for (const auto& prefix : prefix_sets)
    for (const auto& op : opcodes)
      for (const auto& tail : tails) {
        bytes b = prefix;
        b.insert(b.end(), op.begin(), op.end());
        b.insert(b.end(), tail.begin(), tail.end());
        auto want = d.decode(b, 0x1000);
        const bool privileged = want && (want->kind == insn_kind::privileged || want->kind == insn_kind::hlt);
        uint32_t length = 0;
        auto got = described(b, &length);
        std::string shown;
        for (uint8_t x : b) shown += " " + std::to_string(x);
        if (!privileged) {
          EXPECT_FALSE(got) << shown << ": " << *got << ", the disassembler: " << (want ? want->text : "nothing");
          continue;
        }
        ASSERT_TRUE(got) << shown << ": the disassembler has " << want->text;
        EXPECT_EQ(*got, want->text) << shown;
        EXPECT_EQ(length, want->size) << shown;
        ++compared;
      }
  EXPECT_GT(compared, 10000u);
}

// Bytes that end before the instruction does are no instruction; the text
// never runs past its buffer.
TEST(PrivilegedText, CutBytesAndSmallBuffersAreSafe) {
  EXPECT_FALSE(described({0x0F}));
  EXPECT_FALSE(described({0x0F, 0x01, 0x15, 0x34, 0x12}));
  EXPECT_FALSE(described({0xE4}));
  EXPECT_FALSE(described({0xF3}));
  EXPECT_FALSE(described(bytes(20, 0x66)));
  const bytes lgdt = {0x64, 0x0F, 0x01, 0x94, 0x88, 0x00, 0x00, 0x00, 0x80};
  EXPECT_EQ(described(lgdt), "lgdt fs:[eax + ecx*4 - 0x80000000]");
  char small[8];
  ASSERT_TRUE(privileged::describe(lgdt.data(), static_cast<uint32_t>(lgdt.size()), small, sizeof small, nullptr));
  EXPECT_EQ(std::string(small), "lgdt fs");
}

} // namespace
