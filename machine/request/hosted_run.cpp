// The hosted hypervisor's PC set up from a guest run's options, and its outcome handed to the judge.
#include "request/hosted_run.h"

#include "judge/hv_end.h"
#include "request/hypervisor_boot.h"
#include "judge/guest_acts.h"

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
  machine_config c = hypervisor_pc_of(o, g, guest);
  program hv = checked_hypervisor(o, c);
  // A PC's processor unless told: QEMU's own default model (a hypervisor
  // may use what came after the 486, such as CR4's 4 MiB pages).
  c.cpu = g.cpu = o.cpu ? g.cpu : cpu_model::qemu32;
  // The guest outlives the run: the caller holds it.
  c.hosted_guest = std::shared_ptr<const program>(&guest, [](const program*) {});
  return {std::move(hv), std::move(c), std::move(g)};
}

finished_run run_hosted(const options& o, const program& guest, block_observer* blocks) {
  hosted_setup s = hosted_setup_of(o, guest);
  std::optional<machine> m;
  try {
    m.emplace(s.hypervisor, s.config);
  } catch (const memory_error& e) { // the PC is the hypervisor's: whatever it cannot load is the hypervisor's
    throw input_error("hypervisor " + hypervisor_of(o) + ": " + e.what());
  } catch (const image_error& e) {
    throw input_error("hypervisor " + hypervisor_of(o) + ": " + e.what());
  } catch (const multiboot::loader_error& e) {
    throw input_error("hypervisor " + hypervisor_of(o) + ": the loader cannot place its data: " + e.what());
  }
  m->watch_blocks(blocks);
  outcome out = m->run();
  judged_from_the_guest(out);
  return {std::move(out), std::move(s.guest_config)};
}

} // namespace tovrask::request
