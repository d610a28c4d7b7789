// Instruction sizes from the one-byte opcode map and a few two-byte opcodes, for instructions no processor model rejects.
#include "core/plain_opcode.h"

namespace tovrask {

namespace {

// The ModRM byte and what follows it in 32-bit addressing: a SIB byte when
// R/M is 4, a displacement by Mod (and for [disp32] and a SIB with no base).
std::optional<uint32_t> modrm_size(std::span<const uint8_t> b, uint32_t at) {
  if (at >= b.size()) return std::nullopt;
  const uint8_t modrm = b[at], mod = modrm >> 6, rm = modrm & 7;
  if (mod == 3) return 1;
  uint32_t n = 1;
  if (rm == 4) {
    if (at + 1 >= b.size()) return std::nullopt;
    ++n;
    if (mod == 0 && (b[at + 1] & 7) == 5) n += 4;
  } else if (mod == 0 && rm == 5) {
    n += 4;
  }
  return n + (mod == 1 ? 1 : mod == 2 ? 4 : 0);
}

// How the bytes after a one-byte opcode go, for the opcodes taken here.
enum class form : uint8_t { none, fixed, modrm };

struct opcode_form {
  form f = form::none;
  uint8_t size = 0; // fixed: the whole instruction; modrm: the immediate after the operand
};

// Whether a ModRM opcode takes the operation its Reg field names.
bool reg_allowed(uint8_t op, uint8_t modrm) {
  const uint8_t reg = modrm >> 3 & 7, mod = modrm >> 6;
  switch (op) {
  case 0x8D: return mod != 3;                                    // LEA of a register is #UD
  case 0x8F: return reg == 0;                                    // POP r/m; the rest is XOP
  case 0xC0: case 0xC1: case 0xD0: case 0xD1: case 0xD2: case 0xD3: return reg != 6; // /6: no documented shift
  case 0xC6: case 0xC7: return reg == 0;                         // MOV r/m, imm
  case 0xF6: case 0xF7: return reg != 1;                         // /1: no documented TEST
  case 0xFE: return reg <= 1;                                    // INC, DEC
  case 0xFF: return reg != 3 && reg != 5 && reg != 7;            // not the far forms, not /7
  default: return true;
  }
}

opcode_form form_of(uint8_t op) {
  if (op < 0x40 && (op & 7) < 4 && op != 0x0F) return {form::modrm, 0}; // ADD ... CMP r/m forms
  if (op < 0x40 && (op & 7) == 4) return {form::fixed, 2};               // op AL, imm8
  if (op < 0x40 && (op & 7) == 5) return {form::fixed, 5};               // op EAX, imm32
  if (op >= 0x40 && op <= 0x5F) return {form::fixed, 1};                 // INC, DEC, PUSH, POP reg
  if (op >= 0x70 && op <= 0x7F) return {form::fixed, 2};                 // Jcc rel8
  if (op >= 0x84 && op <= 0x8B) return {form::modrm, 0};                 // TEST, XCHG, MOV
  if (op >= 0x90 && op <= 0x99) return {form::fixed, 1};                 // NOP, XCHG EAX, CBW, CDQ
  if (op >= 0xB0 && op <= 0xB7) return {form::fixed, 2};                 // MOV r8, imm8
  if (op >= 0xB8 && op <= 0xBF) return {form::fixed, 5};                 // MOV r32, imm32
  if (op >= 0xD0 && op <= 0xD3) return {form::modrm, 0};                 // shifts by 1 and CL
  switch (op) {
  case 0x68: case 0xA9: case 0xE8: case 0xE9: return {form::fixed, 5};
  case 0x6A: case 0xA8: case 0xCD: case 0xEB: return {form::fixed, 2};
  case 0xC2: return {form::fixed, 3};
  case 0x9C: case 0x9D: case 0x9E: case 0x9F: case 0xC3: case 0xC9: case 0xCC: case 0xF4: case 0xF5:
  case 0xF8: case 0xF9: case 0xFA: case 0xFB: case 0xFC: case 0xFD:
    return {form::fixed, 1};
  case 0x69: case 0x81: case 0xC7: return {form::modrm, 4};
  case 0x6B: case 0x80: case 0x83: case 0xC0: case 0xC1: case 0xC6: return {form::modrm, 1};
  case 0x8D: case 0x8F: case 0xFE: case 0xFF: return {form::modrm, 0};
  case 0xF6: case 0xF7: return {form::modrm, 0}; // the immediate of /0 below
  default: return {};
  }
}

} // namespace

std::optional<uint32_t> plain_opcode_size(std::span<const uint8_t> b) {
  if (b.empty()) return std::nullopt;
  const uint8_t op = b[0];
  uint32_t size = 0;
  if (op == 0x0F) {
    if (b.size() < 2) return std::nullopt;
    const uint8_t next = b[1];
    if (next >= 0x80 && next <= 0x8F) size = 6; // Jcc rel32
    else if ((next >= 0x90 && next <= 0x9F) || next == 0xAF || next == 0xB6 || next == 0xB7 || next == 0xBE || next == 0xBF) {
      auto m = modrm_size(b, 2); // SETcc, IMUL, MOVZX, MOVSX
      if (!m) return std::nullopt;
      size = 2 + *m;
    } else {
      return std::nullopt;
    }
    return size <= b.size() ? std::optional<uint32_t>(size) : std::nullopt;
  }
  const opcode_form f = form_of(op);
  if (f.f == form::none) return std::nullopt;
  if (f.f == form::fixed) {
    size = f.size;
  } else {
    auto m = modrm_size(b, 1);
    if (!m || !reg_allowed(op, b[1])) return std::nullopt;
    uint32_t immediate = f.size;
    if ((op == 0xF6 || op == 0xF7) && (b[1] >> 3 & 7) == 0) immediate = op == 0xF6 ? 1 : 4; // TEST r/m, imm
    size = 1 + *m + immediate;
  }
  return size <= b.size() ? std::optional<uint32_t>(size) : std::nullopt;
}

} // namespace tovrask
