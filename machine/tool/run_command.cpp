// `tovrask run`: one run of the image on the in-process machine (under gdb with --gdb) or on QEMU, reported in the machine's terms.
#include <cstdio>
#include <iostream>

#include <unistd.h>

#include "output_file.h"
#include "run/guest_text.h"
#include "run/report.h"
#include "tool/backend_run.h"
#include "tool/commands.h"
#include "tool/coverage_output.h"
#include "tool/host_output.h"
#include "tool/gdb_run.h"
#include "tool/run_report.h"

namespace tovrask::tool {

program checked_run(const options& o) {
  refuse_inapplicable(o);
  program p = program::load(o.image);
  if (!o.screenshot.empty() && o.mode() == boot_mode::host) {
    try {
      files::check_output_file(o.screenshot);
    } catch (const files::output_file_error& e) {
      throw input_error("--screenshot " + o.screenshot + ": " + e.what());
    }
  }
  return p;
}

int run_command(const options& o) {
  if (o.gdb_port && !o.coverage.empty()) throw input_error("--coverage is for tovrask run without --gdb");
  program p = checked_run(o);
  if (o.gdb_port)
    return report_run(o, run_under_stub(o, p, *o.gdb_port, [](uint16_t port) {
      std::fprintf(stderr, "tovrask: waiting for gdb on 127.0.0.1:%u (target remote 127.0.0.1:%u)\n", port, port);
    }));
  std::optional<run_coverage> coverage;
  if (!o.coverage.empty()) coverage.emplace(o, p);
  finished_run r = run_on_backend(o, p, coverage ? &coverage->record() : nullptr);
  if (coverage) coverage->write(p);
  return report_run(o, r);
}

int report_run(const options& o, const finished_run& r) {
  const outcome& out = r.out;
  judgement j = judge(out);
  bool host = out.mode == boot_mode::host;
  if (!o.screenshot.empty()) write_screenshot(out.screen, o.screenshot);
  if (o.json) {
    std::cout << lossless(outcome_document(o, r, j)).dump(2) << "\n";
  } else if (o.tap) {
    bool ok = j.verdict == (host ? verdict::host_end : verdict::pass);
    std::cout << tap_report({{ok, "tovrask " + std::string(name_of(out.mode)) + " run: " + std::string(name_of(j.verdict)) + " (" + j.reason + ")"}},
                            out.log, cut_notes(out));
  } else {
    if (o.trace)
      for (auto& e : out.trace) std::cout << "trace: " << escaped(describe(e)) << "\n";
    std::cout << log_lines(out.log);
    if (host) std::cout << screen_lines(out.screen, o.screen_choice(), isatty(STDOUT_FILENO));
    for (auto& note : cut_notes(out)) std::cout << note << "\n";
    std::cout << verdict_line(j) << "\n";
  }
  return exit_code_of(j.verdict);
}

} // namespace tovrask::tool
