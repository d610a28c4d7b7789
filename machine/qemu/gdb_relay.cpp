// Relaying one gdb to QEMU's stub with poll(), its packets read on the way, and the guest stopped once it leaves.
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
// is pending. The breakpoints and watchpoints gdb left go at the watcher's
// first `?`: QEMU clears them all there, as for any client's first connect.
constexpr std::string_view settle = "#00\x03";
constexpr std::chrono::milliseconds quiet(200);
constexpr std::string_view busy = "$E01#a6";
// The detach's answer, given here: QEMU's would follow a guest run on.
constexpr std::string_view detached = "+$OK#9a";

// Packets that make QEMU run the guest: continue and step in each form.
bool runs_the_guest(std::string_view p) {
  if (p.empty()) return false;
  if (std::string_view("cCsSiI").find(p[0]) != std::string_view::npos) return true;
  return p.starts_with("vCont;");
}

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
    left_ = true;
  } catch (const qemu_error&) {
    // QEMU ended meanwhile (gdb killed it), or did not answer: its own end or the time bound says the rest
  }
  qemu_.reset();
}

void gdb_relay::from_gdb(const std::string& bytes) {
  partial_ += bytes;
  std::string pass;
  size_t at = 0;
  while (at < partial_.size()) {
    if (partial_[at] != '$') {  // acks, NAKs, ^C: passed on as they come
      pass += partial_[at++];
      continue;
    }
    size_t hash = partial_.find('#', at);
    if (hash == std::string::npos || partial_.size() < hash + 3) break;  // not whole yet
    std::string payload = partial_.substr(at + 1, hash - at - 1);
    std::string whole = partial_.substr(at, hash + 3 - at);
    at = hash + 3;
    if (payload == "D" || payload.starts_with("D;")) {
      send_all(gdb_.get(), detached);  // gdb closes next; the guest stays where it stands
      continue;
    }
    if (runs_the_guest(payload)) ran_ = true;
    pass += whole;
  }
  partial_.erase(0, at);
  if (!pass.empty()) send_all(qemu_->fd(), pass);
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
      came_ = true;
      from_gdb(*bytes);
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
