// QEMU started for the user's gdb: its stub relayed from a TCP port, QEMU waited for and ended, COM1 kept.
#include "qemu_served.h"


#include "child_process.h"
#include "error.h"
#include "gdb_relay.h"
#include "grub_iso.h"
#include "qemu_command.h"
#include "qemu_session.h"
#include "qmp_client.h"
#include "serial_capture.h"
#include "temp_dir.h"
#include "termination.h"

namespace tovrask::qemu {

namespace {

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
    iso = make_grub_iso(tmp.path(), options.guest->hypervisor, guest_grub_arguments(options.guest->arguments), {options.kernel}).string();
  served_run r;
  const qemu_sockets sockets{tmp.socket("gdb.sock"), tmp.socket("qmp.sock"), tmp / "com1"};
  r.command = qemu_command(options, sockets, iso);
  gdb_relay relay(port);  // the user's port, relayed to QEMU's stub on the tool's socket
  const auto start = steady::now();
  deadline limit = deadline::after(std::chrono::duration<double>(options.timeout_seconds));
  serial_capture com1(tmp / "com1", tovrask::max_serial_bytes);
  child_process qemu(r.command, tmp / "qemu.log");
  std::optional<child_exit> ended;
  try {
    // QMP greets once QEMU's main loop runs, its gdb stub listening by then.
    qmp_client monitor(unix_socket::connect(sockets.qmp, limit, &qemu), limit);
    listening(relay.port());
    auto connect = [&] { return unix_socket::connect(sockets.gdb, limit, &qemu); };
    while (!(ended = qemu.poll()) && !limit.passed() && !(r.given_up = give_up && give_up())) relay.pump(poll_interval, connect);
    r.gdb_left = relay.gdb_left();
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
