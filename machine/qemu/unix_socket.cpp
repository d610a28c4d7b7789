// Connects to QEMU's unix sockets and moves bytes within a time bound.
#include "unix_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "child_process.h"
#include "error.h"

namespace tovrask::qemu {

// Opens a stream connection to a server that may still be starting, then sends and receives over
// it. Connecting retries every millisecond while the socket file is absent or nobody listens on
// it, and looks at the child before the deadline, so a dead server is reported as closed rather
// than late. Reads first wait in poll for the deadline's remaining time, then take what has
// arrived. A lost peer surfaces as connection_closed and a passed deadline as timed_out; other
// system errors go through throw_errno.
unix_socket unix_socket::connect(const std::filesystem::path& path, deadline limit,
                                 child_process* server) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string p = path.string();
  // Equality is refused too, because the copy below also needs room for the terminating zero.
  if (p.size() >= sizeof addr.sun_path) throw options_error("socket path too long: " + p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);

  for (;;) {
    unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) throw_errno("socket");
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
      return unix_socket(std::move(fd));
    if (errno != ENOENT && errno != ECONNREFUSED && errno != EINTR)
      throw_errno("connect " + p);
    if (server && server->poll()) throw connection_closed("QEMU ended before listening on " + p);
    if (limit.passed()) throw timed_out("QEMU did not listen on " + p + " in time");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void unix_socket::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer an EPIPE error here instead of a SIGPIPE that would end the
    // process.
    ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE || errno == ECONNRESET) throw connection_closed("peer closed the socket");
      throw_errno("send");
    }
    // send may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

bool unix_socket::readable(deadline limit) {
  for (;;) {
    pollfd p{fd_.get(), POLLIN, 0};
    // The timeout is asked for anew on each pass, so an interrupted wait does not start its full
    // time again.
    int r = ::poll(&p, 1, limit.poll_ms());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw_errno("poll");
    return r > 0;
  }
}

std::string unix_socket::read_some(deadline limit) {
  if (!readable(limit)) throw timed_out("no answer from QEMU in time");
  char buffer[8192];
  for (;;) {
    ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ECONNRESET) throw connection_closed("peer reset the socket");
    if (n < 0) throw_errno("recv");
    // Zero bytes means the peer ended the stream; throwing keeps the promise that a returned
    // string is not empty.
    if (n == 0) throw connection_closed("peer closed the socket");
    return std::string(buffer, static_cast<size_t>(n));
  }
}

}  // namespace tovrask::qemu
