// The QMP client on any reply stream from its peer: a greeting, the capabilities answer, a command's result and
// events, which end in a result or one of the backend's own errors, never another exception or a hang.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "error.h"
#include "qmp_client.h"

namespace {

namespace qemu = tovrask::qemu;

// A listening socket of this process: each input is one connection to it.
struct listener {
  std::string path;
  int fd = -1;
  listener() {
    char dir[] = "/tmp/tovrask_qmp_fuzz_XXXXXX";
    path = std::string(mkdtemp(dir)) + "/qmp.sock";
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) || ::listen(fd, 4)) std::abort();
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static listener l;
  if (size > 100000) return 0; // the peer's side must fit the socket's buffer
  auto limit = qemu::deadline::after(std::chrono::seconds(2));
  auto client = qemu::unix_socket::connect(l.path, limit, nullptr);
  int peer = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (peer < 0) std::abort();
  for (size_t done = 0; done < size;) {
    ssize_t n = ::send(peer, data + done, size - done, MSG_NOSIGNAL);
    if (n <= 0) std::abort();
    done += size_t(n);
  }
  ::shutdown(peer, SHUT_WR);
  try {
    qemu::qmp_client qmp(std::move(client), limit);
    (void)qmp.execute("query-status");
    qmp.drain_events(qemu::deadline::after(std::chrono::milliseconds(0)));
  } catch (const qemu::qemu_error&) {
  }
  ::close(peer);
  return 0;
}
