// Instruction decoding for the machine: sizes, kinds and the memory each instruction writes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/cpu.h"

namespace tovrask {

// The few instructions the machine treats specially.
// string_op: rep movsb, rep movsd, rep stosb or rep stosd with 32-bit
// addresses, which host mode can carry out in large steps.
// hypercall: int 0xDE; invalid_opcode: ud2
enum class insn_kind { other, magic, jump_to_self, direct_call, cli, sti, hlt, privileged, string_op, hypercall, invalid_opcode };

struct insn {
  uint32_t address = 0;
  uint32_t size = 0;
  insn_kind kind = insn_kind::other;
  bool writes_memory = false; // an explicit or implicit (stack, string) memory store
  uint32_t target = 0;        // direct calls: the callee
  std::string text;           // "mov dword ptr [eax], eax"
};

// `jmp .` in either encoding (EB FE, E9 FB FF FF FF) at the start of
// `bytes`: the guest has stopped there for good.
bool jumps_to_itself(std::span<const uint8_t> bytes);

// What the processor makes of an instruction, as far as the engine's
// translator must know before it sees the bytes: `undefined` for encodings
// that raise #UD (LOCK where the SDM does not allow it, far CALL and JMP with
// a register operand, and every instruction the machine's 486 lacks: CMOV,
// RDTSC, CR4, the long NOP, SSE...), `unknown` for bytes this decoder cannot
// read.
struct screened_insn {
  enum class kind { defined, undefined, unknown } what;
  uint32_t size = 0; // defined: the instruction's length
};

class disassembler {
public:
  disassembler();
  ~disassembler();
  // One per thread, for everyone: opening the handles costs more than a run.
  static const disassembler& shared();
  disassembler(const disassembler&) = delete;
  disassembler& operator=(const disassembler&) = delete;

  std::optional<insn> decode(std::span<const uint8_t> bytes, uint32_t address) const;

  // `generation`: a Pentium adds RDTSC, RDMSR and WRMSR, CMPXCHG8B and CR4
  // to the 486's instructions; from the P6 on, every instruction the engine
  // decodes passes.
  screened_insn screen(std::span<const uint8_t> bytes, cpu_generation generation = cpu_generation::i486) const;

  // Offsets of the instruction starts in bytes (a translated block); stops at
  // the first undecodable byte.
  std::vector<uint16_t> starts(std::span<const uint8_t> bytes) const;
  // Offsets of the IN, OUT, INS and OUTS instructions in bytes (a translated
  // block), in order; stops at the first undecodable byte.
  std::vector<uint16_t> port_io_starts(std::span<const uint8_t> bytes) const;

  // Linear sweep: every decodable instruction whose kind is not `other`;
  // the address of every instruction goes to `starts` as well.
  std::vector<insn> special_sites(std::span<const uint8_t> bytes, uint32_t address,
                                  std::vector<uint32_t>* starts = nullptr) const;

private:
  struct handles;
  std::unique_ptr<handles> h_;
};

} // namespace tovrask
