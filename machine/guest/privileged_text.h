// The privileged instructions a guest at CPL 3 may fault on, spelled as the machine's disassembler spells them: the one text both hypervisors give.
#pragma once

// Freestanding: the bare-metal hypervisor reads this header too.
#include <stddef.h>
#include <stdint.h>

namespace tovrask::privileged {

// A bounded text being written; whatever does not fit is dropped.
struct text_out {
  char* at;
  uint32_t size;
  uint32_t used = 0;
  void put(char c) {
    if (used + 1 < size) at[used++] = c;
    if (size) at[used] = '\0';
  }
  void put(const char* s) {
    while (*s) put(*s++);
  }
  void hex(uint32_t v) {
    put("0x");
    bool started = false;
    for (int shift = 28; shift >= 0; shift -= 4) {
      uint32_t d = v >> shift & 0xF;
      if (!d && !started && shift) continue;
      started = true;
      put(static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10));
    }
  }
  // Numbers up to 9 in decimal, above in hex, as the disassembler writes them.
  void number(uint32_t v) {
    if (v > 9) return hex(v);
    put(static_cast<char>('0' + v));
  }
};

// The bytes of one instruction, read in order.
struct byte_reader {
  const uint8_t* bytes;
  uint32_t count;
  uint32_t used = 0;
  bool ok = true;
  uint8_t next() {
    if (used >= count || used >= 15) {
      ok = false;
      return 0;
    }
    return bytes[used++];
  }
  uint32_t little(uint32_t n) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < n; ++i) v |= uint32_t(next()) << (8 * i);
    return v;
  }
};

inline constexpr const char* reg32[] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
inline constexpr const char* reg16[] = {"ax", "cx", "dx", "bx", "sp", "bp", "si", "di"};
inline constexpr const char* segment_names[] = {"es", "cs", "ss", "ds", "fs", "gs"};

// The legacy prefixes before the opcode (Intel SDM vol. 2, 2.1.1).
struct prefixes {
  bool operand16 = false, address16 = false, rep = false, repne = false;
  int segment = -1; // index into segment_names, the last override given
};

// A signed displacement after a base or index: " + 4", " - 0x10"; none when 0.
inline void displacement(text_out& out, int32_t d) {
  if (d == 0) return;
  out.put(d < 0 ? " - " : " + ");
  out.number(d < 0 ? 0u - static_cast<uint32_t>(d) : static_cast<uint32_t>(d));
}

// A memory operand from ModRM (mod != 3) and what follows it.
inline void memory_operand(text_out& out, byte_reader& r, uint8_t modrm, const prefixes& p) {
  const uint32_t mod = modrm >> 6, rm = modrm & 7;
  if (p.segment >= 0) {
    out.put(segment_names[p.segment]);
    out.put(':');
  }
  out.put('[');
  if (p.address16) {
    static constexpr const char* bases[] = {"bx + si", "bx + di", "bp + si", "bp + di", "si", "di", "bp", "bx"};
    if (mod == 0 && rm == 6) {
      out.number(static_cast<uint32_t>(static_cast<int16_t>(r.little(2)))); // sign-extended, as the disassembler shows it
    } else {
      out.put(bases[rm]);
      if (mod == 1) displacement(out, static_cast<int8_t>(r.next()));
      if (mod == 2) displacement(out, static_cast<int16_t>(r.little(2)));
    }
    out.put(']');
    return;
  }
  int base = static_cast<int>(rm), index = -1;
  uint32_t scale = 1;
  if (rm == 4) {
    const uint8_t sib = r.next();
    base = sib & 7;
    index = (sib >> 3 & 7) == 4 ? -1 : sib >> 3 & 7;
    scale = 1u << (sib >> 6);
  }
  if (mod == 0 && base == 5) base = -1; // a 32-bit displacement instead
  const int32_t disp = mod == 1 ? static_cast<int8_t>(r.next()) : mod == 2 || base < 0 ? static_cast<int32_t>(r.little(4)) : 0;
  if (base >= 0) out.put(reg32[base]);
  if (index >= 0) {
    if (base >= 0) out.put(" + ");
    out.put(reg32[index]);
    if (scale > 1) {
      out.put('*');
      out.number(scale);
    }
  }
  if (base < 0 && index < 0) out.number(static_cast<uint32_t>(disp));
  else displacement(out, disp);
  out.put(']');
}

// A word operand (LLDT, LTR, LMSW): a 16-bit register, or memory as "word ptr".
inline void word_operand(text_out& out, byte_reader& r, uint8_t modrm, const prefixes& p) {
  if (modrm >> 6 == 3) return out.put(reg16[modrm & 7]);
  out.put("word ptr ");
  memory_operand(out, r, modrm, p);
}

// IN and OUT with the port an immediate (E4-E7) or DX (EC-EF).
inline void port_io(text_out& out, byte_reader& r, uint8_t op, const prefixes& p) {
  const char* acc = (op & 1) == 0 ? "al" : p.operand16 ? "ax" : "eax";
  const bool in = (op & 2) == 0;
  out.put(in ? "in " : "out ");
  if (in) {
    out.put(acc);
    out.put(", ");
  }
  if (op < 0xEC) out.number(r.next());
  else out.put("dx");
  if (!in) {
    out.put(", ");
    out.put(acc);
  }
}

// INS and OUTS: ES:EDI is fixed, DS:ESI takes an override.
inline void port_string(text_out& out, uint8_t op, prefixes p) {
  const bool wide = op & 1;
  const char* unit = !wide ? "byte" : p.operand16 ? "word" : "dword";
  if (p.rep) out.put("rep ");
  else if (p.repne) out.put("repne ");
  out.put(op < 0x6E ? "ins" : "outs");
  out.put(!wide ? 'b' : p.operand16 ? 'w' : 'd');
  out.put(op < 0x6E ? " " : " dx, ");
  out.put(unit);
  out.put(" ptr ");
  if (op < 0x6E) {
    out.put(p.address16 ? "es:[di], dx" : "es:[edi], dx");
    return;
  }
  if (p.segment >= 0) {
    out.put(segment_names[p.segment]);
    out.put(':');
  }
  out.put(p.address16 ? "[si]" : "[esi]");
}

// The 0F forms: descriptor tables, MSW, control and debug registers, caches, MSRs.
inline bool two_byte(text_out& out, byte_reader& r, const prefixes& p) {
  const uint8_t op = r.next();
  switch (op) {
  case 0x06: out.put("clts"); return true;
  case 0x08: out.put("invd"); return true;
  case 0x09: out.put("wbinvd"); return true;
  case 0x30: out.put("wrmsr"); return true;
  case 0x32: out.put("rdmsr"); return true;
  case 0x20: case 0x21: case 0x22: case 0x23: {
    // The ModRM's mod is ignored: the other operand is always a register.
    const uint8_t modrm = r.next();
    const char special[] = {'m', 'o', 'v', ' ', op & 1 ? 'd' : 'c', 'r', static_cast<char>('0' + (modrm >> 3 & 7)), '\0'};
    const char* gpr = reg32[modrm & 7];
    if (op & 2) {
      out.put(special);
      out.put(", ");
      out.put(gpr);
    } else {
      out.put("mov ");
      out.put(gpr);
      out.put(", ");
      out.put(special + 4);
    }
    return true;
  }
  case 0x00: case 0x01: {
    const uint8_t modrm = r.next();
    const uint32_t reg = modrm >> 3 & 7;
    const bool memory = modrm >> 6 != 3;
    if (op == 0x00 && (reg == 2 || reg == 3)) {
      out.put(reg == 2 ? "lldt " : "ltr ");
      word_operand(out, r, modrm, p);
      return true;
    }
    if (op == 0x01 && (reg == 2 || reg == 3) && memory) {
      out.put(reg == 2 ? "lgdt " : "lidt ");
      memory_operand(out, r, modrm, p);
      return true;
    }
    if (op == 0x01 && reg == 6) {
      out.put("lmsw ");
      word_operand(out, r, modrm, p);
      return true;
    }
    if (op == 0x01 && reg == 7 && memory) {
      out.put("invlpg byte ptr ");
      memory_operand(out, r, modrm, p);
      return true;
    }
    return false;
  }
  }
  return false;
}

// The privileged instruction at the start of `bytes` (`count` of them can be
// read), its text in out[0..size) and its length in *length; false when the
// bytes are no privileged instruction, or one cut short.
inline bool describe(const uint8_t* bytes, uint32_t count, char* out, uint32_t size, uint32_t* length) {
  byte_reader r{bytes, count};
  text_out t{out, size};
  t.put("");
  prefixes p;
  uint8_t op = r.next();
  for (;; op = r.next()) {
    if (op == 0x66) p.operand16 = true;
    else if (op == 0x67) p.address16 = true;
    else if (op == 0xF3) p.rep = true, p.repne = false;
    else if (op == 0xF2) p.repne = true, p.rep = false;
    else if (op == 0x26) p.segment = 0;
    else if (op == 0x2E) p.segment = 1;
    else if (op == 0x36) p.segment = 2;
    else if (op == 0x3E) p.segment = 3;
    else if (op == 0x64) p.segment = 4;
    else if (op == 0x65) p.segment = 5;
    else break;
  }
  bool known = true;
  switch (op) {
  case 0xF4: t.put("hlt"); break;
  case 0xE4: case 0xE5: case 0xE6: case 0xE7: case 0xEC: case 0xED: case 0xEE: case 0xEF: port_io(t, r, op, p); break;
  case 0x6C: case 0x6D: case 0x6E: case 0x6F: port_string(t, op, p); break;
  case 0x0F: known = two_byte(t, r, p); break;
  default: known = false;
  }
  if (!known || !r.ok) return false;
  if (length) *length = r.used;
  return true;
}

} // namespace tovrask::privileged
