// Sockets on the loopback interface only, with poll for bounded waits.
#include "gdb/tcp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tovrask::gdb {

namespace {
[[noreturn]] void fail(const std::string& what) { throw socket_error(what + ": " + std::strerror(errno)); }
} // namespace

tcp_listener::tcp_listener(uint16_t port) {
  // Close-on-exec keeps the socket from leaking into a program started by this process.
  fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd_) fail("socket");
  int one = 1;
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) fail("binding 127.0.0.1:" + std::to_string(port));
  if (::listen(fd_.get(), 4) < 0) fail("listen");
  socklen_t len = sizeof a;
  // With port 0 the system picks a free port at bind, so the real number is read back for port_.
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) < 0) fail("getsockname");
  port_ = ntohs(a.sin_port);
}

unique_fd tcp_listener::accept_client(const std::function<bool()>& give_up) {
  for (;;) {
    pollfd p{fd_.get(), POLLIN, 0};
    // Waits in slices of 200 ms, so give_up is asked about five times a second, and only when no
    // client is ready. A signal that interrupts poll takes the same path. Without a give_up the
    // wait has no end.
    if (::poll(&p, 1, 200) <= 0) {
      if (give_up && give_up()) return unique_fd();
      continue;
    }
    int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) {
      int one = 1; // replies are small and each waits for the next request
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return unique_fd(c);
    }
    // A signal, or a client that left between poll and accept, is no reason to stop listening.
    if (errno != EINTR && errno != ECONNABORTED) fail("accept");
  }
}

bool tcp_listener::waiting() const {
  pollfd p{fd_.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

void tcp_listener::refuse_waiting() {
  pollfd p{fd_.get(), POLLIN, 0};
  while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
    int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    // The checksum is worked out by hand: 0x45 + 0x30 + 0x31 = 0xa6, and must change with the
    // text. The send below leaves out the terminating zero.
    static constexpr char why[] = "$E01#a6"; // one debugger at a time
    (void)!::send(c, why, sizeof why - 1, MSG_NOSIGNAL); // a client already gone is no SIGPIPE
    ::close(c);
  }
}

// Three outcomes: nullopt when the connection is lost, an empty string when nothing has come yet,
// otherwise the bytes, at most 4096 at a time. Callers must not take the empty string for the end.
std::optional<std::string> tcp_connection::receive(int timeout_ms) {
  if (!fd_) return std::nullopt;
  pollfd p{fd_.get(), POLLIN, 0};
  int n = ::poll(&p, 1, timeout_ms);
  if (n < 0) return errno == EINTR ? std::optional<std::string>("") : std::nullopt;
  if (n == 0) return std::string();
  char buffer[4096];
  ssize_t got = ::recv(fd_.get(), buffer, sizeof buffer, 0);
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return std::string();
  // Zero bytes from recv means the peer closed its side. Dropping the descriptor makes later calls
  // to receive() and send() fail at once.
  if (got <= 0) {
    fd_.reset();
    return std::nullopt;
  }
  return std::string(buffer, static_cast<size_t>(got));
}

bool tcp_connection::send(std::string_view bytes) {
  while (fd_ && !bytes.empty()) {
    // The kernel may take only part of the bytes, so the loop sends the rest. MSG_NOSIGNAL turns a
    // vanished peer into an error return instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fd_.reset();
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return bool(fd_);
}

} // namespace tovrask::gdb
