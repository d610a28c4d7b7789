// The user's gdb relayed to QEMU's stub on a loopback port: bytes both ways, and the guest run on when gdb leaves.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "core/unique_fd.h"
#include "unix_socket.h"

namespace tovrask::qemu {

// QEMU's stub keeps the guest stopped where a gdb that drops left it
// (mid-step, at a breakpoint) until someone continues it; the machine's
// own stub ends the session and runs on. The relay stands between them so
// that QEMU does the same: when gdb's connection ends, QEMU is told to
// detach (its breakpoints removed, the guest continued). One gdb, once.
class gdb_relay {
public:
  // Listens on 127.0.0.1:port (0: a free one). Throws qemu_error.
  explicit gdb_relay(uint16_t port);
  uint16_t port() const { return port_; }
  // Waits up to `wait` for gdb, or bytes from either side, and passes them
  // on; `connect` opens QEMU's stub at gdb's first bytes.
  void pump(std::chrono::milliseconds wait, const std::function<unix_socket()>& connect);
  // gdb came and went, and QEMU took the detach: the guest ran on without it.
  bool gdb_left() const { return left_; }

private:
  void gdb_gone();
  unique_fd listener_, gdb_;
  std::optional<unix_socket> qemu_;
  uint16_t port_ = 0;
  bool left_ = false;
};

}  // namespace tovrask::qemu
