// The user's gdb relayed to QEMU's stub on a loopback port: bytes both ways, and the guest left stopped for the watcher when gdb leaves.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/unique_fd.h"
#include "unix_socket.h"

namespace tovrask::qemu {

// QEMU's stub keeps the guest stopped where a gdb that drops left it
// (mid-step, at a breakpoint), with that gdb's breakpoints still in; the
// machine's own stub ends the session and the run goes on to its verdict.
// The relay stands between gdb and QEMU so that a QEMU run can do the
// same: it reads gdb's packets as they pass, and when gdb's connection
// ends it stops the guest and closes its side, so that the tool's watcher
// can take the stub from there (its first `?` clears whatever breakpoints
// gdb left: QEMU's rule for a client's first connect). One gdb, once. A detach is answered here rather than passed on: QEMU would
// run the guest on at once, before the watcher could look.
class gdb_relay {
public:
  // Listens on 127.0.0.1:port (0: a free one). Throws qemu_error.
  explicit gdb_relay(uint16_t port);
  uint16_t port() const { return port_; }
  // Waits up to `wait` for gdb, or bytes from either side, and passes them
  // on; `connect` opens QEMU's stub at gdb's first packet.
  void pump(std::chrono::milliseconds wait, const std::function<unix_socket()>& connect);
  // A gdb has spoken to QEMU's stub (a silent probe of the port is none).
  bool gdb_came() const { return came_; }
  // gdb came and went, and QEMU is stopped with nothing pending: the stub
  // is free for the watcher.
  bool gdb_left() const { return left_; }
  // gdb had QEMU run the guest (continue, step, or a detach passed on):
  // what the guest did then, no one but gdb saw.
  bool guest_ran() const { return ran_; }

private:
  void gdb_gone();
  // gdb's bytes that make up whole packets, passed on (a detach answered
  // instead); a packet not yet whole is kept until it is.
  void from_gdb(const std::string& bytes);
  unique_fd listener_, gdb_;
  std::optional<unix_socket> qemu_;
  std::string partial_;                  // gdb's bytes since the last whole packet
  uint16_t port_ = 0;
  bool came_ = false, left_ = false, ran_ = false;
};

}  // namespace tovrask::qemu
