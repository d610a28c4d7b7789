// What a debugger attached to a run asks of the machine, and why the machine stopped for it.
#pragma once

#include <cstdint>

namespace tovrask {

// The debugger's side: the machine asks it now and then, while the guest
// runs, whether to stop (an interrupt from the user).
class debug_port {
public:
  virtual ~debug_port() = default;
  virtual bool interrupt_requested() = 0;
};

enum class watch_kind { write, read, access };

struct debug_stop {
  enum class kind {
    breakpoint, // at an address the debugger asked for, before its instruction
    step,       // one instruction done (or delivered into a handler)
    watch,      // a watched access done; the next instruction has not run
    interrupt,  // the debugger asked
    ended,      // the run is over: the machine's result() says how
    reached,    // the instruction count asked for, before the instruction that begins there
  };
  kind what = kind::ended;
  watch_kind watch = watch_kind::write; // for watch
  uint32_t address = 0;                 // for watch: the watched address
};

} // namespace tovrask
