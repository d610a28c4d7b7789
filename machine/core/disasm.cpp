// Capstone behind the machine's decoder: one handle for sweeps, one with operand detail.
#include "core/disasm.h"
#include "core/plain_opcode.h"

#include <capstone/capstone.h>

#include <algorithm>
#include <stdexcept>

namespace tovrask {

struct disassembler::handles {
  csh plain = 0;
  csh detailed = 0;
};

namespace {

csh open_handle(bool detail) {
  csh h = 0;
  if (cs_open(CS_ARCH_X86, CS_MODE_32, &h) != CS_ERR_OK) throw std::runtime_error("capstone: cannot open an x86 handle");
  if (detail) cs_option(h, CS_OPT_DETAIL, CS_OPT_ON);
  return h;
}

// `xchg ebx, ebx`: 87 /r with ModRM 11 011 011. The 0x90+r short form only
// pairs with EAX, so this is the one encoding.
bool is_magic(const cs_insn& i) { return i.id == X86_INS_XCHG && i.size == 2 && i.bytes[0] == 0x87 && i.bytes[1] == 0xDB; }

int32_t rel32(const cs_insn& i) {
  return static_cast<int32_t>(i.bytes[1] | i.bytes[2] << 8 | i.bytes[3] << 16 | static_cast<uint32_t>(i.bytes[4]) << 24);
}

bool is_jump_to_self(const cs_insn& i) { return i.id == X86_INS_JMP && jumps_to_itself({i.bytes, i.size}); }

bool is_direct_call(const cs_insn& i) { return i.id == X86_INS_CALL && i.size == 5 && i.bytes[0] == 0xE8; }

// F3 A4 / A5 / AA / AB exactly: no segment override, no operand- or address-size prefix.
bool is_string_op(const cs_insn& i) {
  return i.size == 2 && i.bytes[0] == 0xF3 && (i.bytes[1] == 0xA4 || i.bytes[1] == 0xA5 || i.bytes[1] == 0xAA || i.bytes[1] == 0xAB);
}

bool legacy_prefix(uint8_t b) {
  switch (b) {
  case 0xF0: case 0xF2: case 0xF3: case 0x2E: case 0x36: case 0x3E: case 0x26: case 0x64: case 0x65: case 0x66: case 0x67:
    return true;
  default: return false;
  }
}

insn_kind kind_of(const cs_insn& i) {
  if (is_magic(i)) return insn_kind::magic;
  if (is_jump_to_self(i)) return insn_kind::jump_to_self;
  if (is_direct_call(i)) return insn_kind::direct_call;
  if (is_string_op(i)) return insn_kind::string_op;
  if (i.size == 2 && i.bytes[0] == 0xCD && i.bytes[1] == 0xDE) return insn_kind::hypercall;
  if (i.size == 2 && i.bytes[0] == 0x0F && i.bytes[1] == 0x0B) return insn_kind::invalid_opcode;
  switch (i.id) {
  case X86_INS_CLI: return insn_kind::cli;
  case X86_INS_STI: return insn_kind::sti;
  case X86_INS_HLT: return insn_kind::hlt;
  case X86_INS_LGDT: case X86_INS_LIDT: case X86_INS_LLDT: case X86_INS_LTR: case X86_INS_LMSW:
  case X86_INS_CLTS: case X86_INS_INVD: case X86_INS_WBINVD: case X86_INS_INVLPG: case X86_INS_WRMSR:
  case X86_INS_RDMSR: case X86_INS_IN: case X86_INS_OUT: case X86_INS_INSB: case X86_INS_INSW:
  case X86_INS_INSD: case X86_INS_OUTSB: case X86_INS_OUTSW: case X86_INS_OUTSD:
    return insn_kind::privileged;
  case X86_INS_MOV: {
    // mov to or from a control or debug register: 0F 20..23, after any prefix
    size_t op = 0;
    while (op < i.size && legacy_prefix(i.bytes[op])) ++op;
    return op + 1 < i.size && i.bytes[op] == 0x0F && i.bytes[op + 1] >= 0x20 && i.bytes[op + 1] <= 0x23 ? insn_kind::privileged
                                                                                                     : insn_kind::other;
  }
  default: return insn_kind::other;
  }
}

bool implicit_store(unsigned id) {
  switch (id) {
  case X86_INS_PUSH: case X86_INS_PUSHAL: case X86_INS_PUSHAW: case X86_INS_PUSHFD: case X86_INS_PUSHF:
  case X86_INS_CALL: case X86_INS_ENTER: case X86_INS_STOSB: case X86_INS_STOSW: case X86_INS_STOSD:
  case X86_INS_MOVSB: case X86_INS_MOVSW: case X86_INS_MOVSD:
    return true;
  default: return false;
  }
}

bool explicit_store(const cs_insn& i) {
  const cs_x86& x = i.detail->x86;
  for (uint8_t n = 0; n < x.op_count; ++n)
    if (x.operands[n].type == X86_OP_MEM && (x.operands[n].access & CS_AC_WRITE)) return true;
  return false;
}

// Intel SDM vol. 2, LOCK: only these, and only with a memory destination.
bool lockable(unsigned id) {
  switch (id) {
  case X86_INS_ADD: case X86_INS_ADC: case X86_INS_AND: case X86_INS_BTC: case X86_INS_BTR: case X86_INS_BTS:
  case X86_INS_CMPXCHG: case X86_INS_CMPXCHG8B: case X86_INS_DEC: case X86_INS_INC: case X86_INS_NEG: case X86_INS_NOT:
  case X86_INS_OR: case X86_INS_SBB: case X86_INS_SUB: case X86_INS_XOR: case X86_INS_XADD: case X86_INS_XCHG:
    return true;
  default: return false;
  }
}

// An instruction of a later generation than the machine's 486, by its
// bytes alone (the screen decodes without operand detail): the two-byte
// opcodes the 486 has, and the few x87 forms the P6 added.
bool later_than_486(const cs_insn& i, cpu_generation generation) {
  if (generation == cpu_generation::p6) return false;
  const uint8_t* p = i.bytes;
  const uint8_t* end = i.bytes + i.size;
  bool rep = false;
  while (p < end && legacy_prefix(*p)) rep |= *p++ == 0xF3;
  auto byte = [&](ptrdiff_t k) { return end - p > k ? int{p[k]} : -1; };
  int op = byte(0), next = byte(1);
  if (op < 0 || next < 0) return false;
  // VEX and EVEX: LES, LDS and BOUND take no register operand.
  if ((op == 0xC4 || op == 0xC5 || op == 0x62) && next >= 0xC0) return true;
  if (op >= 0xD8 && op <= 0xDF) {
    if (next >= 0xC0)
      return ((op == 0xDA || op == 0xDB) && next < 0xE0) ||                  // FCMOVcc
             ((op == 0xDB || op == 0xDF) && next >= 0xE8 && next < 0xF8);    // FCOMI, FUCOMI(P)
    return (op == 0xDB || op == 0xDD || op == 0xDF) && (next >> 3 & 7) == 1; // FISTTP (SSE3)
  }
  if (op != 0x0F) return false;
  int modrm = byte(2);
  int reg = modrm < 0 ? -1 : modrm >> 3 & 7;
  if ((next >= 0x80 && next <= 0x9F) || (next >= 0xC8 && next <= 0xCF)) return false; // Jcc, SETcc, BSWAP
  switch (next) {
  case 0x00: case 0x02: case 0x03: case 0x06: case 0x08: case 0x09: case 0x0B: // UD2 faults on a 486 too
  case 0x21: case 0x23: case 0x24: case 0x26:
  case 0xA0: case 0xA1: case 0xA2: case 0xA3: case 0xA4: case 0xA5: case 0xA8: case 0xA9:
  case 0xAB: case 0xAC: case 0xAD: case 0xAF: case 0xB0: case 0xB1: case 0xB2: case 0xB3:
  case 0xB4: case 0xB5: case 0xB6: case 0xB7: case 0xBA: case 0xBB: case 0xBE: case 0xBF:
  case 0xC0: case 0xC1:
    return false;
  case 0x01: return modrm >= 0xC0 && reg != 4 && reg != 6; // with a register only SMSW and LMSW
  case 0x20: case 0x22: return reg == 4 && generation == cpu_generation::i486; // CR4 came with the Pentium
  case 0x30: case 0x31: case 0x32: return generation == cpu_generation::i486; // WRMSR, RDTSC, RDMSR
  case 0xC7: return generation == cpu_generation::i486 || reg != 1;           // CMPXCHG8B
  case 0xBC: case 0xBD: return rep;                        // TZCNT and LZCNT; BSF and BSR without F3
  default: return true;                                    // RDTSC, CMOVcc, CMPXCHG8B, MMX, SSE, the long NOP...
  }
}

struct insn_holder {
  cs_insn* p;
  explicit insn_holder(csh h) : p(cs_malloc(h)) {
    if (!p) throw std::runtime_error("capstone: out of memory");
  }
  ~insn_holder() { cs_free(p, 1); }
  insn_holder(const insn_holder&) = delete;
  insn_holder& operator=(const insn_holder&) = delete;
};

} // namespace

disassembler::disassembler() : h_(std::make_unique<handles>()) {
  h_->plain = open_handle(false);
  h_->detailed = open_handle(true);
}

const disassembler& disassembler::shared() {
  thread_local const disassembler d;
  return d;
}

disassembler::~disassembler() {
  cs_close(&h_->plain);
  cs_close(&h_->detailed);
}

std::optional<insn> disassembler::decode(std::span<const uint8_t> bytes, uint32_t address) const {
  insn_holder i(h_->detailed);
  const uint8_t* code = bytes.data();
  size_t size = bytes.size();
  uint64_t at = address;
  if (!cs_disasm_iter(h_->detailed, &code, &size, &at, i.p)) return std::nullopt;
  insn out;
  out.address = address;
  out.size = i.p->size;
  out.kind = kind_of(*i.p);
  out.writes_memory = explicit_store(*i.p) || implicit_store(i.p->id);
  if (out.kind == insn_kind::direct_call) out.target = address + 5 + static_cast<uint32_t>(rel32(*i.p));
  out.text = std::string(i.p->mnemonic) + (i.p->op_str[0] ? " " : "") + i.p->op_str;
  return out;
}

bool jumps_to_itself(std::span<const uint8_t> b) {
  if (b.size() >= 2 && b[0] == 0xEB) return b[1] == 0xFE;
  return b.size() >= 5 && b[0] == 0xE9 && b[1] == 0xFB && b[2] == 0xFF && b[3] == 0xFF && b[4] == 0xFF;
}

screened_insn disassembler::screen(std::span<const uint8_t> bytes, cpu_generation generation) const {
  // Most instructions translated are plain moves, pushes, ALU operations and
  // jumps that every model runs: sized from their opcodes, not by Capstone.
  if (auto size = plain_opcode_size(bytes)) return {screened_insn::kind::defined, *size};
  size_t p = 0;
  bool lock = false;
  while (p < bytes.size() && p < 15 && legacy_prefix(bytes[p])) lock |= bytes[p++] == 0xF0;
  // FF /3 and FF /5 take a far pointer from memory; with a register (mod 3)
  // there is none.
  if (p + 1 < bytes.size() && bytes[p] == 0xFF && bytes[p + 1] >> 6 == 3) {
    unsigned reg = bytes[p + 1] >> 3 & 7;
    if (reg == 3 || reg == 5) return {screened_insn::kind::undefined};
  }
  // Operands are needed only under LOCK (the generation check reads bytes);
  // the plain decode is cheaper.
  csh h = lock ? h_->detailed : h_->plain;
  insn_holder i(h);
  const uint8_t* code = bytes.data();
  size_t size = bytes.size();
  uint64_t at = 0;
  if (!cs_disasm_iter(h, &code, &size, &at, i.p))
    return {lock ? screened_insn::kind::undefined : screened_insn::kind::unknown}; // every lockable instruction decodes
  if (lock) {
    const cs_x86& x = i.p->detail->x86;
    bool memory_destination = x.op_count > 0 && x.operands[0].type == X86_OP_MEM;
    if (i.p->id == X86_INS_XCHG)
      for (uint8_t n = 0; n < x.op_count; ++n) memory_destination |= x.operands[n].type == X86_OP_MEM;
    if (!lockable(i.p->id) || !memory_destination) return {screened_insn::kind::undefined};
  }
  if (later_than_486(*i.p, generation)) return {screened_insn::kind::undefined};
  return {screened_insn::kind::defined, i.p->size};
}

// The offset of each instruction that `keep` takes, in order, up to the
// first the decoder cannot read.
template <typename Keep>
static std::vector<uint16_t> offsets_where(csh handle, std::span<const uint8_t> bytes, Keep keep) {
  insn_holder i(handle);
  std::vector<uint16_t> out;
  const uint8_t* code = bytes.data();
  size_t size = bytes.size();
  uint64_t at = 0;
  while (size > 0) {
    uint16_t offset = static_cast<uint16_t>(at);
    if (!cs_disasm_iter(handle, &code, &size, &at, i.p)) break;
    if (keep(*i.p)) out.push_back(offset);
  }
  return out;
}

std::vector<uint16_t> disassembler::starts(std::span<const uint8_t> bytes) const {
  return offsets_where(h_->plain, bytes, [](const cs_insn&) { return true; });
}

// Every IN, OUT, INS and OUTS has its opcode in one byte of these, whatever
// its prefixes: a block with none of them needs no decoding, and most have none.
static bool may_hold_port_io(std::span<const uint8_t> bytes) {
  return std::any_of(bytes.begin(), bytes.end(), [](uint8_t b) {
    return (b >= 0x6C && b <= 0x6F) || (b >= 0xE4 && b <= 0xE7) || (b >= 0xEC && b <= 0xEF);
  });
}

std::vector<uint16_t> disassembler::port_io_starts(std::span<const uint8_t> bytes) const {
  if (!may_hold_port_io(bytes)) return {};
  return offsets_where(h_->plain, bytes, [](const cs_insn& i) {
    switch (i.id) {
    case X86_INS_IN: case X86_INS_OUT: case X86_INS_INSB: case X86_INS_INSW: case X86_INS_INSD:
    case X86_INS_OUTSB: case X86_INS_OUTSW: case X86_INS_OUTSD: return true;
    default: return false;
    }
  });
}

std::vector<insn> disassembler::special_sites(std::span<const uint8_t> bytes, uint32_t address,
                                             std::vector<uint32_t>* starts) const {
  insn_holder i(h_->plain);
  std::vector<insn> out;
  const uint8_t* code = bytes.data();
  size_t size = bytes.size();
  uint64_t at = address;
  while (size > 0) {
    if (!cs_disasm_iter(h_->plain, &code, &size, &at, i.p)) { // data or padding: step one byte
      ++code;
      --size;
      ++at;
      continue;
    }
    if (starts) starts->push_back(static_cast<uint32_t>(i.p->address));
    insn_kind k = kind_of(*i.p);
    if (k == insn_kind::other) continue;
    uint32_t a = static_cast<uint32_t>(i.p->address);
    uint32_t target = k == insn_kind::direct_call ? a + 5 + static_cast<uint32_t>(rel32(*i.p)) : 0;
    out.push_back(insn{a, i.p->size, k, false, target, std::string(i.p->mnemonic)});
  }
  return out;
}

} // namespace tovrask
