// The 486's instruction set against Capstone's groups and ids: what came with the Pentium and later.
#include "core/cpu_generation.h"

#include <capstone/capstone.h>

#include <stdexcept>

namespace tovrask {

// Decodes a block of 32-bit code with Capstone and reports the first instruction a 486 lacks.
// first_newer walks the bytes and passes each decoded instruction to lacks, which tries the
// instruction id, then Capstone's groups, then the raw opcode bytes. The Capstone handle and one
// instruction buffer are reused by every call, even though first_newer is const, so an object must
// not be used by two threads at once; shared() gives each thread its own.
struct generation_check::handle {
  csh cs = 0;
  cs_insn* insn = nullptr;
};

namespace {

// Extensions none of which a 486 has: CMOV (P6), MMX, SSE.., 3DNow!, AVX..
constexpr x86_insn_group newer_groups[] = {
    X86_GRP_CMOV, X86_GRP_MMX,  X86_GRP_SSE1, X86_GRP_SSE2, X86_GRP_SSE3,   X86_GRP_SSSE3, X86_GRP_SSE41,
    X86_GRP_SSE42, X86_GRP_SSE4A, X86_GRP_3DNOW, X86_GRP_AVX, X86_GRP_AVX2, X86_GRP_AVX512, X86_GRP_AES,
    X86_GRP_PCLMUL, X86_GRP_FMA, X86_GRP_FMA4, X86_GRP_F16C, X86_GRP_XOP, X86_GRP_TBM, X86_GRP_BMI, X86_GRP_BMI2,
    X86_GRP_ADX, X86_GRP_SHA, X86_GRP_SGX, X86_GRP_FSGSBASE, X86_GRP_RTM, X86_GRP_SMAP, X86_GRP_VM};

bool newer_id(unsigned id) {
  switch (id) {
  case X86_INS_RDTSC: case X86_INS_RDTSCP: case X86_INS_RDMSR: case X86_INS_WRMSR: case X86_INS_RDPMC:
  case X86_INS_CMPXCHG8B: case X86_INS_CMPXCHG16B: case X86_INS_RSM:
  case X86_INS_SYSENTER: case X86_INS_SYSEXIT: case X86_INS_SYSCALL: case X86_INS_SYSRET:
  case X86_INS_FCMOVB: case X86_INS_FCMOVBE: case X86_INS_FCMOVE: case X86_INS_FCMOVNB: case X86_INS_FCMOVNBE:
  case X86_INS_FCMOVNE: case X86_INS_FCMOVNU: case X86_INS_FCMOVU:
  case X86_INS_FCOMI: case X86_INS_FCOMIP: case X86_INS_FUCOMI: case X86_INS_FUCOMIP:
  case X86_INS_POPCNT: case X86_INS_LZCNT: case X86_INS_TZCNT: case X86_INS_MOVBE: case X86_INS_CRC32:
  case X86_INS_PREFETCH: case X86_INS_PREFETCHW: case X86_INS_PREFETCHNTA: case X86_INS_PREFETCHT0:
  case X86_INS_PREFETCHT1: case X86_INS_PREFETCHT2: case X86_INS_CLFLUSH: case X86_INS_LFENCE:
  case X86_INS_MFENCE: case X86_INS_SFENCE: case X86_INS_FXSAVE: case X86_INS_FXRSTOR: case X86_INS_XSAVE:
  case X86_INS_XRSTOR: case X86_INS_XSAVEOPT: case X86_INS_XGETBV: case X86_INS_XSETBV: case X86_INS_RDRAND:
  case X86_INS_RDSEED: case X86_INS_ENDBR32: case X86_INS_MONITOR: case X86_INS_MWAIT: case X86_INS_FISTTP:
    return true;
  default: return false;
  }
}

// The opcode after any prefixes.
const uint8_t* opcode(const cs_insn& i) {
  const uint8_t* p = i.bytes;
  auto prefix = [](uint8_t b) {
    return b == 0x26 || b == 0x2E || b == 0x36 || b == 0x3E || b == 0x64 || b == 0x65 || b == 0x66 || b == 0x67 ||
           b == 0xF0 || b == 0xF2 || b == 0xF3;
  };
  while (p < i.bytes + i.size && prefix(*p)) ++p;
  // With nothing but prefixes this is one past the last byte, so the caller must check the
  // remaining length before reading.
  return p;
}

bool lacks(const cs_insn& i) {
  if (newer_id(i.id)) return true;
  // The groups are filled in only because the constructor turned on CS_OPT_DETAIL.
  for (uint8_t n = 0; n < i.detail->groups_count; ++n)
    for (x86_insn_group g : newer_groups)
      if (i.detail->groups[n] == g) return true;
  const uint8_t* op = opcode(i);
  // Bytes left from the opcode on, which guard the reads below. For mov cr4, eax (0F 22 E0) it is
  // 3, and E0 >> 3 & 7 gives 4, a match; mov cr0, eax (0F 22 C0) gives 0 and passes.
  size_t rest = static_cast<size_t>(i.bytes + i.size - op);
  // The hinting nops 0F 18..1F (nop dword ptr [..]) are P6.
  if (rest >= 2 && op[0] == 0x0F && op[1] >= 0x18 && op[1] <= 0x1F) return true;
  // CR4 (0F 20 / 0F 22 with ModRM.reg 4) came with the Pentium.
  if (rest >= 3 && op[0] == 0x0F && (op[1] == 0x20 || op[1] == 0x22) && ((op[2] >> 3) & 7) == 4) return true;
  return false;
}

} // namespace

generation_check::generation_check() : h_(std::make_unique<handle>()) {
  if (cs_open(CS_ARCH_X86, CS_MODE_32, &h_->cs) != CS_ERR_OK) throw std::runtime_error("capstone: cannot open an x86 handle");
  cs_option(h_->cs, CS_OPT_DETAIL, CS_OPT_ON);
  // Must follow the detail option: cs_malloc allocates room for the detail only if the handle
  // already has it on.
  h_->insn = cs_malloc(h_->cs);
  if (!h_->insn) {
    // The destructor does not run when a constructor throws, so the handle is closed here.
    cs_close(&h_->cs);
    throw std::runtime_error("capstone: out of memory");
  }
}

generation_check::~generation_check() {
  cs_free(h_->insn, 1);
  cs_close(&h_->cs);
}

const generation_check& generation_check::shared() {
  thread_local const generation_check g;
  return g;
}

std::optional<newer_instruction> generation_check::first_newer(std::span<const uint8_t> bytes, uint32_t address) const {
  const uint8_t* code = bytes.data();
  size_t size = bytes.size();
  uint64_t at = address;
  // Each call advances code, size and at past one instruction. For 90 0F 31 at 0x1000, nop passes
  // and the result is rdtsc at 0x1001.
  while (size > 0 && cs_disasm_iter(h_->cs, &code, &size, &at, h_->insn)) {
    const cs_insn& i = *h_->insn;
    if (lacks(i))
      return newer_instruction{static_cast<uint32_t>(i.address), std::string(i.mnemonic) + (i.op_str[0] ? " " : "") + i.op_str};
  }
  // Also the answer for empty input and for bytes that stop decoding before a newer instruction is
  // found.
  return std::nullopt;
}

} // namespace tovrask
