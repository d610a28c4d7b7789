// `tovrask run`: one run of the image on the in-process machine or on QEMU, reported in the machine's terms.
#include <iostream>

#include <unistd.h>

#include "outcome_json.h"
#include "run/report.h"
#include "tool/backend_run.h"
#include "tool/commands.h"
#include "tool/host_output.h"

namespace tovrask::tool {

int run_command(const options& o) {
  program p = program::load(o.image);
  finished_run r = run_on_backend(o, p);
  const outcome& out = r.out;
  judgement j = judge(out);
  bool host = out.mode == boot_mode::host;
  if (!o.screenshot.empty()) write_screenshot(out.screen, o.screenshot);
  if (o.json) {
    nlohmann::json doc = to_json(out, j, r.config);
    doc["backend"] = o.which_backend() == backend::qemu ? "qemu" : "machine";
    if (r.raw) doc["qemu"] = qemu::to_json(*r.raw);
    std::cout << doc.dump(2) << "\n";
  } else if (o.tap) {
    bool ok = j.verdict == (host ? verdict::host_end : verdict::pass);
    std::cout << tap_report({{ok, "tovrask " + std::string(name_of(out.mode)) + " run: " + std::string(name_of(j.verdict)) + " (" + j.reason + ")"}},
                            out.log);
  } else {
    if (o.trace)
      for (auto& e : out.trace) std::cout << "trace: " << describe(e) << "\n";
    for (auto& line : out.log) std::cout << line << "\n";
    if (host) std::cout << screen_lines(out.screen, o.screen_choice(), isatty(STDOUT_FILENO));
    std::cout << verdict_line(j) << "\n";
  }
  return exit_code_of(j.verdict);
}


} // namespace tovrask::tool
