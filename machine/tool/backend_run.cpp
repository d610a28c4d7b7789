// One run on the in-process machine (on this thread's kept engine) or on QEMU.
#include "tool/backend_run.h"

#include "machine_outcome.h"
#include "outcome_json.h"
#include "run/report.h"
#include "tool/qemu_backend.h"

namespace tovrask::tool {

finished_run run_on_backend(const options& o, const program& p, block_observer* blocks) {
  if (o.which_backend() == backend::qemu) {
    auto q = qemu::run_on_qemu(qemu_options_of(o, p));
    return {std::move(q.outcome), reported_config(q.raw, o), std::move(q.raw)};
  }
  std::optional<machine> m;
  try {
    m.emplace(p, machine_config_of(o, p));
  } catch (const memory_error& e) { // a segment or patch where the machine has no memory: nothing ran
    throw input_error(o.image + ": " + e.what());
  }
  m->watch_blocks(blocks);
  return {m->run(), m->config(), std::nullopt};
}

nlohmann::json outcome_document(const options& o, const finished_run& r, const judgement& j) {
  nlohmann::json doc = to_json(r.out, j, r.config);
  doc["backend"] = o.which_backend() == backend::qemu ? "qemu" : "machine";
  if (r.raw) doc["qemu"] = qemu::to_json(*r.raw);
  return doc;
}

} // namespace tovrask::tool
