// SIGTERM, SIGINT and SIGHUP during a QEMU run: the children are killed at once, every wait ends, the run's
// temporary folder is removed on the way out, and the process then ends by the same signal.
#pragma once

#include <sys/types.h>

#include "error.h"

namespace tovrask::qemu {

// Thrown out of a run that a termination signal ended.
struct terminated : qemu_error {
  explicit terminated(int sig) : qemu_error("ended by signal " + std::to_string(sig)), signal(sig) {}
  int signal;
};

// While one lives (they nest), the three signals are caught: the handler
// notes the signal and sends SIGKILL to every registered child, which is all
// it does (kill() is async-signal-safe). Restores the previous handlers.
class termination_guard {
public:
  termination_guard();
  ~termination_guard();
  termination_guard(const termination_guard&) = delete;
  termination_guard& operator=(const termination_guard&) = delete;
};

// The signal caught, or 0. Waits on QEMU treat it as their deadline passed.
int termination_signal();

// A child to kill should a signal come; forget it once it is reaped.
void register_child(pid_t pid);
void forget_child(pid_t pid);

// After the run's clean-up: when a signal came, ends the process by it (its
// default action), so the parent sees what it sent.
void end_by_caught_signal();

}  // namespace tovrask::qemu
