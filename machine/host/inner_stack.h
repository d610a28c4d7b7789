// The stack of a more privileged ring, as a gate to it finds it in the TSS: SS:ESP read and checked, or the fault.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <variant>

#include "exception_delivery.h"

namespace tovrask {

struct task_register_view {
  uint32_t base;
  uint16_t limit;
  uint16_t selector;
  bool is_16bit; // a 286 TSS: SP and SS in words, two words a ring
};

struct ring_stack {
  uint16_t ss;
  uint32_t esp;
};

// SS and ESP of `ring` from the TSS, checked as the processor checks them
// before it pushes anything (Intel SDM vol. 2, INT n, inter-privilege
// level interrupt): the TSS's limit, then SS null, of another RPL, past
// the GDT or in an LDT (this machine has none), of another DPL, not
// writable data, not present. Each raises #TS with the selector, the
// TSS's own for its limit. A stack segment not present is #TS too, not
// the SDM's #SS, and no error code has EXT: QEMU's processor does so.
// `read32` reads a word the processor reads (nullopt where no memory is);
// `descriptor` a GDT entry by selector (nullopt past the table).
std::variant<ring_stack, exceptions::event> inner_stack(const task_register_view& tss, int ring,
                                                       const std::function<std::optional<uint32_t>(uint32_t)>& read32,
                                                       const std::function<std::optional<uint64_t>(uint16_t)>& descriptor);

} // namespace tovrask
