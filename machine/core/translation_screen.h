// Keeps the engine's translator from instructions it cannot translate: each one is decoded as the translator fetches it.
#pragma once

#include <cstdint>
#include <optional>

#include "core/cpu.h"
#include "core/disasm.h"
#include "core/memory.h"

namespace tovrask {

// The engine aborts the whole process on a few encodings that the processor
// answers with #UD (a far CALL or JMP through a register, LOCK on an
// instruction that cannot take it). Its translator fetches the bytes of each
// instruction in order, first byte first, so every instruction start is seen
// here before the translator reads it; an instruction the processor rejects
// is shown to the translator as `ud2`, which raises #UD at the same address,
// and the memory gets its own bytes back before any guest instruction runs.
class translation_screen {
public:
  translation_screen(physical_memory& memory, const disassembler& decoder, const cpu& processor,
                     cpu_generation generation = cpu_generation::i486)
      : memory_(memory), decoder_(decoder), cpu_(processor), generation_(generation) {}

  // The translator is about to read `size` bytes at linear `address`.
  // True when an instruction starting there is `jmp .`: wherever it came
  // from (the image, a patch, the guest's own stores), it is a spin.
  bool fetched(uint32_t address, uint32_t size);
  // The bytes at linear `address` are `jmp .` now.
  bool spins_at(uint32_t address) const;
  // Between translations (a block starts, the engine stopped, an event): the
  // next fetch begins a block, and memory is put back as it was.
  void settle() {
    in_block_ = false;
    if (substituted_) restore();
  }
  uint64_t rejected() const { return rejected_; } // instructions shown as ud2 so far

private:
  void restore();
  std::optional<uint32_t> physical(uint32_t linear) const;
  uint32_t read_linear(uint32_t address, uint8_t* to, uint32_t max) const;
  void substitute(uint32_t linear);

  physical_memory& memory_;
  const disassembler& decoder_;
  const cpu& cpu_;
  cpu_generation generation_;
  bool in_block_ = false;
  bool lost_ = false;       // an instruction this decoder cannot size: the rest of its block goes unscreened
  uint32_t next_ = 0;       // the byte after the last fetch
  uint32_t insn_end_ = 0;   // the byte after the instruction being fetched
  bool substituted_ = false;
  uint32_t linear_ = 0, saved_at_[2] = {}, saved_count_ = 0; // ud2's linear address, the bytes' physical ones
  uint8_t saved_[2] = {};
  uint64_t rejected_ = 0;
};

} // namespace tovrask
