// QEMU started for the user's gdb: its stub relayed from a TCP port, QEMU waited for, and watched once gdb leaves.
#include "qemu_served.h"

#include "error.h"
#include "gdb_relay.h"
#include "qemu_session.h"
#include "termination.h"

namespace tovrask::qemu {

namespace {

constexpr std::chrono::milliseconds poll_interval(50);

}  // namespace

served_run serve_qemu_to_gdb(const run_options& options, uint16_t port, const std::function<void(uint16_t)>& listening,
                             const std::function<bool()>& give_up) {
  if (!options.guest) throw options_error("only a guest run is served to gdb on QEMU");
  if (!options.patches.empty()) throw options_error("patches are written through the tool's own connection to QEMU's stub");
  if (!std::filesystem::exists(options.guest->hypervisor)) throw options_error("no such hypervisor image: " + options.guest->hypervisor);
  termination_guard guard;
  tovrask::outcome out;
  out.mode = tovrask::boot_mode::guest;
  out.qemu.emplace();
  served_run r;
  gdb_relay relay(port);  // the user's port, relayed to QEMU's stub on the tool's socket
  const auto start = steady::now();
  std::optional<child_exit> ended;
  bool watched = false;
  auto serve = [&](child_process& qemu, const qemu_sockets& sockets, deadline limit) {
    listening(relay.port());
    auto connect = [&] { return unix_socket::connect(sockets.gdb, limit, &qemu); };
    // A give-up (the debugger's process gone) counts only before a gdb
    // came: after, its connection's end says the rest.
    while (!(ended = qemu.poll()) && !limit.passed() && !termination_signal() && !relay.gdb_left() &&
           !(r.given_up = give_up && !relay.gdb_came() && give_up()))
      relay.pump(poll_interval, connect);
    watched = relay.gdb_left() && !ended && !limit.passed() && !termination_signal();
    if (watched && relay.guest_ran())
      out.qemu->unwatched = "gdb ran the guest on QEMU's stub, where the tool cannot watch it, before it left: "
                            "what the guest did meanwhile is not known";
    return watched;
  };
  session::run(options, out).go(serve);  // QEMU and the run's folder are gone when it returns or throws
  if (int sig = termination_signal()) throw terminated(sig);
  r.command = out.qemu->command;
  r.gdb_left = relay.gdb_left();
  if (watched) {
    r.judged = std::move(out);
    return r;
  }
  if (ended) (ended->signalled ? r.qemu_signal : r.qemu_status) = ended->code;
  r.timed_out = !ended && !r.given_up;
  r.wall_seconds = std::chrono::duration<double>(steady::now() - start).count();
  r.com1 = out.serial;
  r.com1_bytes_dropped = out.serial_bytes_dropped;
  return r;
}

}  // namespace tovrask::qemu
