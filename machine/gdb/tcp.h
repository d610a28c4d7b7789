// Loopback TCP for the stub: a listening socket on 127.0.0.1 and one connected client.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/unique_fd.h"

namespace tovrask::gdb {

struct socket_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class tcp_listener {
public:
  // Port 0 picks a free one; port() says which.
  explicit tcp_listener(uint16_t port);
  uint16_t port() const { return port_; }
  int fd() const { return fd_.get(); }
  // Waits for a client: its descriptor; none once `give_up` says so (asked
  // a few times a second).
  unique_fd accept_client(const std::function<bool()>& give_up = {});
  // Whether a client is waiting to be accepted now.
  bool waiting() const;
  // Any client waiting now is accepted and closed at once.
  void refuse_waiting();

private:
  unique_fd fd_;
  uint16_t port_ = 0;
};

class tcp_connection {
public:
  explicit tcp_connection(unique_fd fd) : fd_(std::move(fd)) {}
  // What the peer sent, waiting up to timeout_ms (-1: for ever); empty when
  // nothing came; nullopt once the peer has gone.
  std::optional<std::string> receive(int timeout_ms);
  // false once the peer has gone.
  bool send(std::string_view bytes);
  bool open() const { return bool(fd_); } // false for none, or once the peer has gone
  int fd() const { return fd_.get(); }

private:
  unique_fd fd_;
};

} // namespace tovrask::gdb
