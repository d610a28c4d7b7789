// One run checked and carried out on the in-process machine (on this thread's kept engine) or on QEMU.
#include "request/carry_out.h"

#include <algorithm>

#include "qemu_run.h"
#include "judge/report.h"
#include "request/hosted_run.h"
#include "request/qemu_request.h"
#include "run/config_json.h"

namespace tovrask::request {

namespace {
// Host mode: the loader's pieces placed as the machine will place them, so
// that a record, line or module on the image is refused before any run.
void placed(const machine_config& c, const program& image) {
  if (c.mode != boot_mode::host) return;
  uint32_t start = 0xFFFFFFFF, end = 0;
  for (auto& g : image.image.segments()) {
    start = std::min(start, g.physical_address);
    end = std::max(end, g.physical_address + g.mem_size);
  }
  multiboot::build(c.loader, start, end);
}
} // namespace

void check_runnable(const options& o, const program& p) {
  if (o.which_backend() == backend::qemu) qemu_options_of(o, p);
  else if (is_hosted(o)) hosted_setup_of(o, p);
  else placed(machine_config_of(o, p), p);
}

finished_run run_on_backend(const options& o, const program& p, block_observer* blocks) {
  if (o.which_backend() == backend::qemu) {
    outcome out = qemu::run_qemu(qemu_options_of(o, p));
    machine_config c = reported_config(*out.qemu, o);
    return {std::move(out), std::move(c)};
  }
  if (is_hosted(o)) return run_hosted(o, p, blocks);
  std::optional<machine> m;
  try {
    m.emplace(p, machine_config_of(o, p));
  } catch (const memory_error& e) { // a segment or patch where the machine has no memory: nothing ran
    throw input_error(o.image + ": " + e.what());
  }
  m->watch_blocks(blocks);
  return {m->run(), m->config()};
}

nlohmann::json outcome_document(const options& o, const finished_run& r, const judgement& j) {
  nlohmann::json doc = to_json(r.out, j, to_json(r.config));
  doc["backend"] = o.which_backend() == backend::qemu ? "qemu" : "machine";
  return doc;
}

} // namespace tovrask::request
