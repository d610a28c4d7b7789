// The machine's state under a debugger: its breakpoints, watchpoints and the hooks that serve them.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "run/machine.h"

namespace tovrask {

struct machine::debug_state {
  debug_port* port = nullptr;
  std::map<uint32_t, std::unique_ptr<hook>> breakpoints;
  std::vector<uint32_t> unmapped_breakpoints; // hooked, their code's translations to forget once it is readable
  struct watch {
    watch_kind kind;
    uint32_t address, length;
    std::vector<std::unique_ptr<hook>> hooks;
  };
  std::vector<watch> watches;
  // While stepping or watching: a hook before every instruction.
  std::unique_ptr<hook> every_instruction;
  std::function<void(uint32_t)> instructions; // told of each instruction
  bool stepping = false;
  unsigned seen = 0;                  // instructions begun since the resume
  std::optional<uint32_t> skip_break; // the breakpoint the resume starts on
  // The address the machine stopped at: its own hooks there already ran
  // once, before the stop.
  std::optional<uint32_t> replay_at;
  std::optional<debug_stop> watched; // an access seen; stop before the next instruction
  // A resume to an exact count: the count, and the one instruction whose
  // hook stops the guest there once its block runs.
  std::optional<uint64_t> stop_at;
  std::optional<uint32_t> count_armed;
  std::unique_ptr<hook> count_hook;
  debug_stop last;
  uint32_t blocks = 0;
  std::optional<std::chrono::steady_clock::time_point> stood_since;
};

} // namespace tovrask
