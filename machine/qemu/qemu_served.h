// A guest-mode QEMU run served to the user's gdb through QEMU's own stub on a loopback port: started halted, waited for, never watched.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "run_options.h"

namespace tovrask::qemu {

// How a served run ended. The tool had no connection to the stub (QEMU
// takes one gdb at a time, and the user's has it), so it saw nothing the
// guest did: only how QEMU ended and what the hypervisor wrote.
struct served_run {
  std::vector<std::string> command; // QEMU's
  std::optional<int> qemu_status;   // its exit status, when it ended by itself
  std::optional<int> qemu_signal;   // the signal that ended it, when another process sent one
  std::string com1;                 // what the hypervisor wrote on COM1, up to the serial cap
  uint64_t com1_bytes_dropped = 0;  // and how many bytes more
  bool timed_out = false;           // the time bound passed: QEMU was killed
  bool given_up = false;            // give_up said so (gdb gone): QEMU was killed
  bool gdb_left = false;            // gdb's connection ended and QEMU ran on without it
  double wall_seconds = 0;
};

// Starts QEMU halted (-S) with its gdb stub relayed from 127.0.0.1:port (0:
// a free one; a gdb that leaves ends the session and the guest runs on,
// gdb_relay.h), tells `listening` the port once QEMU answers on its monitor, and
// waits until QEMU ends, the time bound passes, a termination signal comes
// or give_up() is true. Patches are refused: only a connection of the
// tool's could write them. Throws qemu_error / options_error.
served_run serve_qemu_to_gdb(const run_options& options, uint16_t port, const std::function<void(uint16_t)>& listening,
                             const std::function<bool()>& give_up);

}  // namespace tovrask::qemu
