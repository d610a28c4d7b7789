// A guest-mode QEMU run served to the user's gdb through QEMU's own stub on a loopback port: started halted, waited for, watched once gdb leaves.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "judge/outcome.h"
#include "run_options.h"

namespace tovrask::qemu {

// How a served run ended. While the user's gdb has the stub (QEMU takes
// one gdb at a time) the tool sees nothing the guest does; once gdb
// leaves, the watcher takes the stub and the run is judged (`judged`).
// Until then, only how QEMU ended and what the hypervisor wrote.
struct served_run {
  // The watcher's outcome, when gdb left with QEMU still running: a whole
  // run's when gdb never had the guest run, else one whose verdict says
  // that part of the run went unseen (qemu_record::unwatched).
  std::optional<tovrask::outcome> judged;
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
// a free one; gdb_relay.h), tells `listening` the port once QEMU answers
// on its monitor, and waits until gdb leaves (then the watcher follows the
// run to its end, as run_qemu does), QEMU ends, the time bound passes, a
// termination signal comes, or give_up() is true before any gdb came.
// Patches are refused: only a connection of the tool's could write them.
// Throws qemu_error / options_error.
served_run serve_qemu_to_gdb(const run_options& options, uint16_t port, const std::function<void(uint16_t)>& listening,
                             const std::function<bool()>& give_up);

}  // namespace tovrask::qemu
