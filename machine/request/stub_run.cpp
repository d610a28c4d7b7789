// The machine served to gdb: settings checked, the stub's session, the outcome for the report.
#include "request/stub_run.h"

#include <memory>
#include <optional>

#include "gdb/stub.h"
#include "judge/hv_end.h"
#include "request/hosted_run.h"

namespace tovrask::request {

finished_run run_under_stub(const options& o, const program& p, uint16_t port, const std::function<void(uint16_t port)>& listening,
                            const std::function<bool()>& give_up) {
  if (o.which_backend() == backend::qemu)
    throw input_error("the gdb stub serves the in-process machine; QEMU has its own (qemu-system-i386 -s -S)");
  // A hypervisor kernel's run: gdb debugs the PC, the hypervisor and its guest both.
  std::optional<hosted_setup> hosted;
  if (is_hosted(o)) hosted.emplace(hosted_setup_of(o, p));
  const program& image = hosted ? hosted->hypervisor : p;
  const machine_config config = hosted ? hosted->config : machine_config_of(o, p);
  // gdb goes back by building the machine again from its inputs.
  // The first is built here: settings the machine refuses are refused before the stub listens.
  auto first = std::make_unique<machine>(image, config);
  // One built again to go back runs under its time limit alone: the
  // command's deadline passes while gdb waits at its prompt, time the first
  // machine's clock does not count either.
  machine_config again = config;
  again.deadline.reset();
  auto make = [&] { return first ? std::move(first) : std::make_unique<machine>(image, again); };
  std::optional<gdb::tcp_listener> bound;
  try {
    bound.emplace(port);
  } catch (const gdb::socket_error& e) { // the port taken, most likely
    throw input_error(std::string("--gdb: ") + e.what());
  }
  gdb::tcp_listener& listener = *bound;
  listening(listener.port());
  gdb::stub stub(make, listener);
  gdb::session_end how = stub.serve(give_up);
  if (how == gdb::session_end::abandoned) throw debugger_gone();
  machine& m = stub.guest();
  outcome out = how == gdb::session_end::killed && !m.finished() ? m.ended_now() : m.result();
  if (how == gdb::session_end::killed && !m.finished()) out.end.detail = "killed under the debugger";
  if (hosted) {
    judged_from_the_guest(out);
    return {std::move(out), hosted->guest_config};
  }
  return {std::move(out), m.config()};
}

} // namespace tovrask::request
