// One run on the in-process machine (on this thread's kept engine) or on QEMU.
#include "tool/backend_run.h"

#include "machine_outcome.h"
#include "tool/qemu_backend.h"

namespace tovrask::tool {

finished_run run_on_backend(const options& o, const program& p) {
  if (o.which_backend() == backend::qemu) {
    auto q = qemu::run_on_qemu(qemu_options_of(o, p));
    return {std::move(q.outcome), reported_config(q.raw, o), std::move(q.raw)};
  }
  machine m(p, machine_config_of(o, p));
  return {m.run(), m.config(), std::nullopt};
}

} // namespace tovrask::tool
