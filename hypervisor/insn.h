// Just enough x86 decoding for the traps: cli/sti, the privileged instructions, int n, and a store's length.
#pragma once

#include <stdint.h>

namespace hv {

enum class insn_kind { other, cli, sti, software_interrupt, privileged, spin };

struct insn {
  insn_kind kind;
  uint32_t size; // 0 when the length is not known
  // For messages: a privileged instruction's whole text from
  // guest/privileged_text.h, the one the in-process model gives ("in al,
  // 0x60", "lgdt [eax]"); other kinds by mnemonic.
  char text[64];
};

// The instruction at a guest address, read through guest_readable.
insn decode_at(uint32_t address);

} // namespace hv
