// Just enough x86 decoding for the traps: cli/sti, the privileged instructions, int n, and a store's length.
#pragma once

#include <stdint.h>

namespace hv {

enum class insn_kind { other, cli, sti, software_interrupt, privileged, spin };

struct insn {
  insn_kind kind;
  uint32_t size; // 0 when the length is not known
  // For messages: port I/O spelled out with its operands as the in-process
  // model's disassembler spells it ("in al, 0x60"), other kinds by mnemonic.
  char text[64];
};

// The instruction at a guest address, read through guest_readable.
insn decode_at(uint32_t address);

} // namespace hv
