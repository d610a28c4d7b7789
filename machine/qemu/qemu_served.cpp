// QEMU started for the user's gdb: its stub moved to a TCP port, QEMU waited for and ended, COM1 kept.
#include "qemu_served.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <thread>

#include "child_process.h"
#include "core/unique_fd.h"
#include "error.h"
#include "grub_iso.h"
#include "qemu_command.h"
#include "qemu_session.h"
#include "qmp_client.h"
#include "serial_capture.h"
#include "temp_dir.h"
#include "termination.h"

namespace tovrask::qemu {

namespace {

// A loopback port nothing listens on now, for QEMU to take next.
uint16_t free_port() {
  unique_fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (!s || ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), n) != 0 || ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &n) != 0)
    throw qemu_error("no free loopback port for QEMU's gdb stub");
  return ntohs(a.sin_port);
}

constexpr std::chrono::milliseconds poll_interval(50);

}  // namespace

served_run serve_qemu_to_gdb(const run_options& options, uint16_t port, const std::function<void(uint16_t)>& listening,
                             const std::function<bool()>& give_up) {
  if (!options.guest) throw options_error("only a guest run is served to gdb on QEMU");
  if (!options.patches.empty()) throw options_error("patches are written through the tool's own connection to QEMU's stub");
  termination_guard guard;
  temp_dir tmp;
  std::string iso;
  if (options.loader == loader_kind::grub)
    iso = make_grub_iso(tmp.path(), options.guest->hypervisor, options.guest->arguments, {options.kernel}).string();
  served_run r;
  r.command = qemu_command(options, {tmp / "gdb.sock", tmp / "qmp.sock", tmp / "com1"}, iso);
  if (port == 0) port = free_port();
  // The stub on the user's port instead of the tool's socket.
  auto gdb = std::find(r.command.begin(), r.command.end(), "-gdb");
  *(gdb + 1) = "tcp:127.0.0.1:" + std::to_string(port);

  const auto start = steady::now();
  deadline limit = deadline::after(std::chrono::duration<double>(options.timeout_seconds));
  serial_capture com1(tmp / "com1", tovrask::max_serial_bytes);
  child_process qemu(r.command, tmp / "qemu.log");
  std::optional<child_exit> ended;
  try {
    // QMP greets once QEMU's main loop runs, its gdb stub listening by then.
    qmp_client monitor(unix_socket::connect(tmp / "qmp.sock", limit, &qemu), limit);
    listening(port);
    while (!(ended = qemu.poll()) && !limit.passed() && !(r.given_up = give_up && give_up())) std::this_thread::sleep_for(poll_interval);
    if (ended) (ended->signalled ? r.qemu_signal : r.qemu_status) = ended->code;
  } catch (const qemu_error& e) {
    qemu.kill();
    std::string said = session::read_file(tmp / "qemu.log", session::max_qemu_output);
    while (!said.empty() && said.back() == '\n') said.pop_back();
    throw qemu_error(std::string("QEMU did not come up: ") + e.what() + (said.empty() ? "" : "\n" + said));
  }
  r.timed_out = !ended && !r.given_up && !termination_signal();
  qemu.kill();
  r.wall_seconds = std::chrono::duration<double>(steady::now() - start).count();
  r.com1 = com1.text();
  r.com1_bytes_dropped = com1.dropped();
  if (int sig = termination_signal()) throw terminated(sig);
  return r;
}

}  // namespace tovrask::qemu
