// `tovrask run`: one run of the image on the in-process machine (under gdb with --gdb) or on QEMU, reported in the machine's terms.
#include <cstdio>
#include <iostream>

#include <unistd.h>

#include "judge/guest_text.h"
#include "judge/report.h"
#include "tool/commands.h"
#include "request/coverage_output.h"
#include "request/responsible.h"
#include "request/screen_output.h"
#include "request/stub_run.h"
#include "tool/run_report.h"

namespace tovrask::tool {

// Picks one of three paths: a gdb session on QEMU, a gdb session on the in-process machine, or a
// plain run on either backend. The first goes through report_served, the other two straight to
// report_run. The clash of --gdb with --coverage is refused first, before the image is even
// checked.
int run_command(const options& o) {
  if (o.gdb_port && !o.coverage.empty()) throw input_error("--coverage is for tovrask run without --gdb");
  program p = request::checked_image(o);
  if (o.gdb_port && o.which_backend() == backend::qemu) {
    return report_served(o, request::serve_qemu_guest(o, p, *o.gdb_port, [](uint16_t port) {
      std::fprintf(stderr, "tovrask: waiting for gdb on 127.0.0.1:%u (target remote 127.0.0.1:%u; QEMU's own stub: the tool watches the run only once gdb leaves)\n",
                   port, port);
    }));
  }
  // No program is passed on here, so report_run skips name_responsible for a run held under gdb.
  if (o.gdb_port)
    return report_run(o, request::run_under_stub(o, p, *o.gdb_port, [](uint16_t port) {
      std::fprintf(stderr, "tovrask: waiting for gdb on 127.0.0.1:%u (target remote 127.0.0.1:%u)\n", port, port);
    }));
  // Stays empty without --coverage, and the run then gets a null record. When set, it must outlive
  // the run, which is handed a pointer into it.
  std::optional<request::run_coverage> coverage;
  if (!o.coverage.empty()) coverage.emplace(o, p);
  finished_run r = request::run_on_backend(o, p, coverage ? &coverage->record() : nullptr);
  if (coverage) coverage->write(p);
  return report_run(o, r, &p);
}

int report_run(const options& o, const finished_run& r, const program* replayable) {
  const outcome& out = r.out;
  judgement j = judge(out);
  // Done before any output, since text, JSON and TAP all print from j.
  if (replayable) request::name_responsible(o, *replayable, j);
  bool host = out.mode == boot_mode::host;
  std::vector<std::string> notes = cut_notes(out);
  std::optional<std::string> no_screenshot;
  if (!o.screenshot.empty()) no_screenshot = request::write_screenshot(out, o.screenshot);
  // Text and TAP print the notes; the JSON branch does not read them, so the message gets a key of
  // its own there.
  if (no_screenshot) notes.push_back(*no_screenshot);
  if (o.json) {
    nlohmann::json doc = request::outcome_document(o, r, j);
    if (no_screenshot) doc["screenshot_not_written"] = *no_screenshot;
    std::cout << lossless(doc).dump(2) << "\n";
  } else if (o.tap) {
    // Success depends on the mode: host_end is ok for a host run but not ok for a guest run, which
    // needs pass.
    bool ok = j.verdict == (host ? verdict::host_end : verdict::pass);
    // The serial lines follow the log as diagnostics, as they follow it in text.
    std::vector<std::string> diagnostics = out.log;
    // The text goes in as one element without its last character, 12 characters becoming 11; the
    // empty check keeps size() - 1 from wrapping around.
    if (std::string serial = serial_lines(out); !serial.empty()) diagnostics.push_back(serial.substr(0, serial.size() - 1));
    std::cout << tap_report({{ok, "tovrask " + std::string(name_of(out.mode)) + " run: " + std::string(name_of(j.verdict)) + " (" + j.reason + ")",
                              diagnosis_notes(j)}},
                            diagnostics, notes);
  } else {
    if (o.trace)
      for (auto& e : out.trace) std::cout << "trace: " << escaped(describe(e)) << "\n";
    std::cout << log_lines(out.log) << serial_lines(out);
    if (host) std::cout << request::screen_lines(out.screen, o.screen_choice(), isatty(STDOUT_FILENO));
    for (auto& note : notes) std::cout << note << "\n";
    std::cout << verdict_line(j) << "\n" << diagnosis_lines(j);
  }
  // The verdict alone decides the exit code; a screenshot that was not written leaves it
  // unchanged.
  return exit_code_of(j.verdict);
}

// A session that ended with a judged run is reported like any other, with its verdict's exit code;
// otherwise the code is fixed.
int report_served(const options& o, const request::served_guest_run& r) {
  if (r.judged) return report_run(o, *r.judged);
  if (o.json) std::cout << lossless(request::served_document(r)).dump(2) << "\n";
  else std::cout << request::served_text(r);
  return request::served_exit_code;
}

} // namespace tovrask::tool
