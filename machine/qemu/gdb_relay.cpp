// Relaying one gdb to QEMU's stub with poll(), and QEMU detached once it leaves.
#include "gdb_relay.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "error.h"

namespace tovrask::qemu {

namespace {

// Bytes on a socket whose peer may be gone: false then.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// What the peer sent, or nothing when it has gone.
std::optional<std::string> receive(int fd) {
  char buffer[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    return std::string(buffer, static_cast<size_t>(n));
  }
}

// After gdb: "#00" ends a packet it left half sent (QEMU answers with a
// NAK and reads on) and ^C stops a guest it left running; what QEMU still
// owed gdb (that stop, a step's) is let come and dropped, so that nothing
// is pending; then D: QEMU removes gdb's breakpoints and continues the guest.
constexpr std::string_view settle = "#00\x03", detach = "$D#44";
constexpr std::chrono::milliseconds quiet(200), detach_answer(2000);
constexpr std::string_view busy = "$E01#a6";

}  // namespace

gdb_relay::gdb_relay(uint16_t port) : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  socklen_t n = sizeof a;
  int on = 1;
  if (!listener_ || ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(listener_.get(), 1) != 0 ||
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &n) != 0)
    throw qemu_error("cannot listen for gdb on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno));
  port_ = ntohs(a.sin_port);
}

void gdb_relay::gdb_gone() {
  gdb_ = unique_fd();
  listener_ = unique_fd();
  if (!qemu_) return;
  try {
    qemu_->write_all(settle);
    while (qemu_->readable(deadline::after(quiet))) qemu_->read_some(deadline::after(quiet));
    qemu_->write_all(detach);
    std::string answer;
    const deadline limit = deadline::after(detach_answer);
    while (answer.find("$OK#") == std::string::npos) answer += qemu_->read_some(limit);
    left_ = true;
  } catch (const qemu_error&) {
    // QEMU ended meanwhile (gdb killed it), or did not answer: its own end or the time bound says the rest
  }
  qemu_.reset();
}

void gdb_relay::pump(std::chrono::milliseconds wait, const std::function<unix_socket()>& connect) {
  std::vector<pollfd> fds;
  if (gdb_) fds.push_back({gdb_.get(), POLLIN, 0});
  if (listener_) fds.push_back({listener_.get(), POLLIN, 0});
  if (qemu_) fds.push_back({qemu_->fd(), POLLIN, 0});
  if (fds.empty()) {
    ::poll(nullptr, 0, static_cast<int>(wait.count()));
    return;
  }
  int r = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
  if (r <= 0) return;
  for (const pollfd& p : fds) {
    if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
    if (p.fd == listener_.get()) {
      unique_fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!gdb_) gdb_ = std::move(client);
      else if (client) send_all(client.get(), busy);  // one gdb at a time, as on the machine's stub
    } else if (gdb_ && p.fd == gdb_.get()) {
      auto bytes = receive(gdb_.get());
      // A client that leaves without a word (a script's readiness probe) is
      // no session: the port waits for the next.
      if (!bytes && !qemu_) {
        gdb_ = unique_fd();
        return;
      }
      if (!bytes) return gdb_gone();
      if (!qemu_) qemu_.emplace(connect());
      send_all(qemu_->fd(), *bytes);
    } else if (qemu_ && p.fd == qemu_->fd()) {
      auto bytes = receive(qemu_->fd());
      if (!bytes) {  // QEMU has ended: gdb sees its stub go
        qemu_.reset();
        gdb_ = unique_fd();
        return;
      }
      if (gdb_) send_all(gdb_.get(), *bytes);
    }
  }
}

}  // namespace tovrask::qemu
