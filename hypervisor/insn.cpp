// A small decoder of the guest's instructions (Intel SDM vol. 2, appendix A: one-byte and 0F opcode maps).
#include "insn.h"

#include "guest.h"
#include "output/string_format.h"

namespace hv {

namespace {
constexpr uint32_t max_insn = 15;

struct reader {
  uint32_t at;
  uint32_t used = 0;
  bool ok = true;
  uint8_t next() {
    if (used >= max_insn || !guest_readable(at + used, 1)) {
      ok = false;
      return 0;
    }
    return guest_read8(at + used++);
  }
};

// The ModRM byte and what follows it (SIB, displacement), 32-bit addressing.
void skip_modrm(reader& r) {
  uint8_t modrm = r.next();
  uint32_t mod = modrm >> 6, rm = modrm & 7;
  if (mod == 3) return;
  if (rm == 4) {
    uint8_t sib = r.next();
    if (mod == 0 && (sib & 7) == 5) r.used += 4;
  }
  if (mod == 0 && rm == 5) r.used += 4;
  if (mod == 1) r.used += 1;
  if (mod == 2) r.used += 4;
}

insn named(insn_kind kind, const char* text) {
  insn i{kind, 0, {}};
  snprintf(i.text, sizeof i.text, "%s", text);
  return i;
}

insn privileged(const char* text) { return named(insn_kind::privileged, text); }

// The accumulator an IN or OUT moves: AL for the even opcodes, else AX or EAX.
const char* accumulator(uint8_t op, bool operand16) { return (op & 1) == 0 ? "al" : operand16 ? "ax" : "eax"; }

// IN and OUT, with the port as an immediate (E4-E7) or in DX (EC-EF); an
// immediate above 9 in hex, as the disassembler writes it.
insn port_io(reader& r, uint8_t op, bool operand16) {
  insn i = named(insn_kind::privileged, "");
  const char* acc = accumulator(op, operand16);
  char port[8] = "dx";
  if (op < 0xEC) {
    uint8_t imm = r.next();
    snprintf(port, sizeof port, imm > 9 ? "0x%x" : "%u", imm);
  }
  bool in = (op & 2) == 0;
  snprintf(i.text, sizeof i.text, in ? "in %s, %s" : "out %s, %s", in ? acc : port, in ? port : acc);
  return i;
}

// INS and OUTS: the string forms, their memory operand at ES:EDI or DS:ESI.
insn port_string(uint8_t op, bool operand16) {
  static constexpr const char* width[] = {"b byte", "w word", "d dword"};
  const char* w = (op & 1) == 0 ? width[0] : operand16 ? width[1] : width[2];
  insn i = named(insn_kind::privileged, "");
  char mnemonic = w[0];
  const char* size = w + 2;
  if (op < 0x6E) snprintf(i.text, sizeof i.text, "ins%c %s ptr es:[edi], dx", mnemonic, size);
  else snprintf(i.text, sizeof i.text, "outs%c dx, %s ptr [esi]", mnemonic, size);
  return i;
}

insn two_byte(reader& r) {
  uint8_t op = r.next();
  switch (op) {
  case 0x00: return privileged("lldt/ltr");
  case 0x01: return privileged("lgdt/lidt/lmsw");
  case 0x06: return privileged("clts");
  case 0x08: return privileged("invd");
  case 0x09: return privileged("wbinvd");
  case 0x20: case 0x22: return privileged("mov cr");
  case 0x21: case 0x23: return privileged("mov dr");
  case 0x30: return privileged("wrmsr");
  case 0x32: return privileged("rdmsr");
  }
  return named(insn_kind::other, "?");
}
} // namespace

insn decode_at(uint32_t address) {
  reader r{address};
  uint8_t op = r.next();
  bool operand16 = false;
  while (op == 0x66 || op == 0x67 || op == 0xF2 || op == 0xF3 || op == 0x2E || op == 0x3E || op == 0x26 || op == 0x36 ||
         op == 0x64 || op == 0x65) {
    operand16 |= op == 0x66;
    op = r.next();
  }
  insn i = named(insn_kind::other, "?");
  switch (op) {
  case 0xFA: i = named(insn_kind::cli, "cli"); break;
  case 0xFB: i = named(insn_kind::sti, "sti"); break;
  case 0xF4: i = privileged("hlt"); break;
  case 0xE4: case 0xE5: case 0xE6: case 0xE7: case 0xEC: case 0xED: case 0xEE: case 0xEF: i = port_io(r, op, operand16); break;
  case 0x6C: case 0x6D: case 0x6E: case 0x6F: i = port_string(op, operand16); break;
  case 0xCC: i = named(insn_kind::software_interrupt, "int3"); break;
  case 0xCE: i = named(insn_kind::software_interrupt, "into"); break;
  case 0xCD: r.next(); i = named(insn_kind::software_interrupt, "int"); break;
  case 0xEB: i = named(r.next() == 0xFE ? insn_kind::spin : insn_kind::other, "jmp"); break;
  case 0x0F: i = two_byte(r); break;
  // Stores that may fault: mov, the ALU forms with a memory destination, inc/dec/not/neg.
  case 0x88: case 0x89: case 0x00: case 0x01: case 0x08: case 0x09: case 0x10: case 0x11: case 0x18: case 0x19:
  case 0x20: case 0x21: case 0x28: case 0x29: case 0x30: case 0x31: case 0xFE: case 0xFF: case 0xF6: case 0xF7:
    skip_modrm(r);
    if (op == 0xF6 || op == 0xF7) r.ok = false; // test's immediate depends on the reg field: not needed
    i = named(insn_kind::other, "store");
    break;
  case 0xC6: skip_modrm(r); r.used += 1; i = named(insn_kind::other, "mov"); break;
  case 0xC7: skip_modrm(r); r.used += operand16 ? 2 : 4; i = named(insn_kind::other, "mov"); break;
  case 0x80: case 0x83: skip_modrm(r); r.used += 1; i = named(insn_kind::other, "store"); break;
  case 0x81: skip_modrm(r); r.used += operand16 ? 2 : 4; i = named(insn_kind::other, "store"); break;
  case 0xA2: case 0xA3: r.used += 4; i = named(insn_kind::other, "mov"); break;
  case 0xAA: case 0xAB: i = named(insn_kind::other, "stos"); break;
  default: r.ok = false;
  }
  if (r.ok || i.kind != insn_kind::other) i.size = r.ok ? r.used : 0;
  return i;
}

} // namespace hv
