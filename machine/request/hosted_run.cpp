// The hosted hypervisor's PC set up from a guest run's options, and the run's end taken from the guest's acts.
#include "request/hosted_run.h"

#include "files/input_file.h"
#include "host/debug_exit.h"
#include "host/host_space.h"
#include "hv_end.h"
#include "request/hypervisor_boot.h"

namespace tovrask::request {

bool is_hosted(const options& o) { return o.which_backend() == backend::machine && o.mode() == boot_mode::guest && o.hypervisor.has_value(); }

hosted_setup hosted_setup_of(const options& o, const program& guest) {
  machine_config g = machine_config_of(o, guest); // the guest's settings, checked as for any guest run
  try {
    guest.image.check_fits(g.memory);
  } catch (const image_error& e) {
    throw input_error(o.image + ": " + e.what());
  }
  if (!g.patches.empty()) throw input_error("--patch is not for a hypervisor run: where the guest's bytes lie is the hypervisor's business");
  const std::string path = hypervisor_of(o);
  std::optional<program> hv;
  try {
    files::check_regular_file(path, files::max_image_bytes);
    hv.emplace(program::load(path));
    check_multiboot_header(hv->image);
  } catch (const files::input_file_error& e) {
    throw input_error("hypervisor " + path + ": " + e.what());
  } catch (const image_error& e) {
    throw input_error("hypervisor " + path + ": " + e.what());
  }

  machine_config c;
  c.mode = boot_mode::host;
  c.budget = g.budget;
  c.time_limit = g.time_limit;
  c.deadline = g.deadline;
  // A PC's processor unless told: QEMU's own default model (a hypervisor
  // may use what came after the 486, such as CR4's 4 MiB pages).
  c.cpu = o.cpu ? g.cpu : cpu_model::qemu32;
  c.size_host_pc(((g.memory >> 20) + room_for_hypervisor_mib) << 20);
  if (std::string line = hypervisor_command_line(o); !line.empty()) c.loader.cmdline = line;
  multiboot::module m;
  auto file = guest.image.file_bytes(0, static_cast<uint32_t>(guest.image.file_size()));
  m.body.assign(file.begin(), file.end());
  m.string = o.image;
  c.loader.modules.push_back(std::move(m));
  // The guest outlives the run: the caller holds it.
  c.hosted_guest = std::shared_ptr<const program>(&guest, [](const program*) {});
  return {std::move(*hv), std::move(c), std::move(g)};
}

// The guest's last act ends the run, held against the hypervisor's own end
// line (when it writes the reference's lines) and its debug-exit code; a run
// the guest never ended keeps the PC's own end (its limits, a halt, a
// triple fault) unless the hypervisor ended it: another hypervisor's code or
// lines before the guest's exit are a crash, as on QEMU.
void judged_from_the_guest(outcome& out) {
  auto& h = *out.hosted;
  h.machine_end = out.end;
  std::optional<int> status;
  if (out.end.reason == stop_reason::debug_exit && out.end.status) status = debug_exit_port::qemu_status(*out.end.status);
  const bool reference = qemu::reference_hypervisor_wrote(out.serial);
  h.hypervisor = qemu::read_hypervisor_report(out.serial, status);
  out.mode = boot_mode::guest;
  const bool out_of_limits = out.end.reason == stop_reason::instruction_limit || out.end.reason == stop_reason::time_limit;
  if (!h.guest_end && out_of_limits) return;
  if (auto s = qemu::guest_stop(h.guest_end, *h.hypervisor, reference)) out.end = *s;
}

finished_run run_hosted(const options& o, const program& guest, block_observer* blocks) {
  hosted_setup s = hosted_setup_of(o, guest);
  std::optional<machine> m;
  try {
    m.emplace(s.hypervisor, s.config);
  } catch (const memory_error& e) {
    throw input_error(o.image + ": " + e.what());
  }
  m->watch_blocks(blocks);
  outcome out = m->run();
  judged_from_the_guest(out);
  return {std::move(out), std::move(s.guest_config)};
}

} // namespace tovrask::request
