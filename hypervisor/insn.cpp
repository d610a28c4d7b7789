// A small decoder of the guest's instructions (Intel SDM vol. 2, appendix A: one-byte and 0F opcode maps).
#include "insn.h"

#include "guest.h"
#include "guest/privileged_text.h"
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

} // namespace

insn decode_at(uint32_t address) {
  // The privileged instructions are spelled by the text the in-process model gives.
  uint8_t bytes[max_insn];
  uint32_t readable = 0;
  while (readable < max_insn && guest_readable(address + readable, 1)) bytes[readable] = guest_read8(address + readable), ++readable;
  insn p{insn_kind::privileged, 0, {}};
  if (tovrask::privileged::describe(bytes, readable, p.text, sizeof p.text, &p.size)) return p;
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
  case 0xCC: i = named(insn_kind::software_interrupt, "int3"); break;
  case 0xCE: i = named(insn_kind::software_interrupt, "into"); break;
  case 0xCD: r.next(); i = named(insn_kind::software_interrupt, "int"); break;
  case 0xEB: i = named(r.next() == 0xFE ? insn_kind::spin : insn_kind::other, "jmp"); break;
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
