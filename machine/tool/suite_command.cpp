// `tovrask suite`: a suite file's selected entries run in parallel, reported as lines, TAP, JUnit, JSON and log files.
#include "tool/suite_command.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "output_file.h"
#include "judge/guest_text.h"
#include "judge/verdict.h"
#include "suite/entry_log.h"
#include "suite/html_index.h"
#include "suite/html_page.h"
#include "suite/hypervisor_summary.h"
#include "suite/junit.h"
#include "suite/reports.h"
#include "suite/runner.h"
#include "suite/selection.h"
#include "request/coverage_output.h"
#include "request/definitions.h"
#include "request/options.h"
#include "tool/standard_output.h"
#include "tool/verdict_colour.h"

namespace tovrask::tool {

void add_suite_options(CLI::App& cmd, suite_options& o) {
  cmd.add_option("FILE", o.file, "the suite file: [name] entries of tovrask run's options as key = value lines")->required();
  cmd.add_option("NAME-GLOB", o.globs, "run only the entries whose names match one of these globs (nodefault ones too)");
  cmd.add_option("--image", o.image, "the image for every entry, over the file's image keys");
  cmd.add_option("-g,--group", o.groups, "run only the entries in this group (repeatable: -g a -g b)")->allow_extra_args(false);
  cmd.add_flag("-a,--all", o.all, "select every entry, nodefault ones too (without NAME-GLOB and -g)");
  cmd.add_flag("-l,--list", o.list, "list the selected entries and their groups; run nothing");
  cmd.add_option("-j,--jobs", o.jobs, "entries run at once (default: one per core)")->check(CLI::Range(1u, 4096u));
  cmd.add_option("--shard", o.shard, "K/N: run only the K-th of N disjoint slices of the selection (for CI matrices)");
  cmd.add_flag("--tap", o.tap, "print TAP version 13 instead of lines");
  cmd.add_option("--junit", o.junit, "write JUnit XML to this file");
  cmd.add_option("--json", o.json, "write every entry's whole outcome as JSON to this file");
  cmd.add_option("--coverage", o.coverage, "write the line coverage of every in-process entry, merged (counts added per line), "
                                          "as one lcov tracefile")
      ->check(request::file_to_write());
  cmd.add_option("--logs", o.logs, "the folder for NAME.log per entry; a previous one is moved to DIR.old (default logs)");
  cmd.add_option("--html", o.html, "write a static HTML report to this folder: a matrix of hypervisors or entries by group and "
                                   "backend, and a page per entry");
  cmd.add_option("--color", o.color, "colour the verdict words: auto (on a terminal, unless NO_COLOR is set), always or never")
      ->check(CLI::IsMember(std::vector<std::string>(std::begin(colour_choices), std::end(colour_choices))));
}

namespace {

using namespace tovrask::suite;

struct usage_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Once entries run, a failure is the tool's (a worker that cannot be
// started, a report or log that cannot be written), not bad input: exit 2
// would tell CI that nothing ran.
struct tool_failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

overrides overrides_of(const suite_options& o) {
  overrides v;
  v.image = o.image;
  if (const char* t = std::getenv("TIMEOUT"); t && *t) {
    // The range of run's --timeout, checked here: out of it, the entry the
    // override lands on would be blamed for the environment's value.
    auto s = request::seconds_in_range(t);
    if (!s)
      throw usage_error("TIMEOUT=" + std::string(t) + ": a number of seconds from " + CLI::detail::to_string(request::min_timeout_seconds) +
                        " to " + CLI::detail::to_string(request::max_timeout_seconds));
    v.timeout = *s;
  }
  if (const char* q = std::getenv("QEMU"); q && *q) v.qemu = q;
  return v;
}

std::string seconds_text(double s) {
  char b[32];
  std::snprintf(b, sizeof b, "%.3f s", s);
  return b;
}

// An entry's line: "met" or "UNMET" for its expectation, then the verdict
// it gave (or why it gave none), with the expectation beside an unmet one;
// "SKIP" for one not run. The words of the verdicts stay the verdicts'.
std::string entry_line(const result& r, bool colour) {
  auto w = words_of(r);
  std::string pad(7 - w.status.size(), ' ');
  return painted(w.status, colour) + pad + escaped(r.of->name) + ": " + painted(w.verdict, colour) + escaped(w.rest);
}

// The text report: a line per entry as it ends, and on a terminal a
// progress line under them, redrawn while entries run.
class live_report {
public:
  live_report(size_t total, bool progress, bool colour) : total_(total), progress_(progress), colour_(colour) {}

  void ended(const result& r, const tally& t) {
    done_ = t.total();
    unmet_ = t.unmet;
    std::printf("%s%s\n", progress_ ? "\r\033[K" : "", entry_line(r, colour_).c_str());
    draw();
  }

  void draw() {
    if (!progress_) return;
    if (done_ == total_) std::printf("\r\033[K");
    else
      std::printf("\r\033[K[%zu/%zu] %zu unmet, %s", done_, total_, unmet_,
                  seconds_text(std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count()).c_str());
    std::fflush(stdout);
  }

private:
  size_t total_, done_ = 0, unmet_ = 0;
  bool progress_, colour_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

int run_selected(const suite_options& o, const std::vector<const entry*>& chosen) {
  unsigned jobs = o.jobs ? o.jobs : std::max(1u, std::thread::hardware_concurrency());
  bool progress = !o.tap && isatty(STDOUT_FILENO);
  live_report live(chosen.size(), progress, !o.tap && colour_wanted(o.color, STDOUT_FILENO));
  run_settings settings;
  settings.jobs = jobs;
  settings.logs = o.logs;
  settings.html = o.html;
  settings.outcomes = !o.json.empty();
  settings.coverage = !o.coverage.empty();
  settings.waiting = [&] { live.draw(); };
  // Each result is reported and dropped as it comes: nothing of it but the tally stays.
  report_files files(chosen.size(), !o.json.empty(),
                     o.junit.empty() ? std::nullopt : std::optional(std::filesystem::path(o.file).stem().string()), !o.coverage.empty());
  tally t;
  hypervisor_summary hypervisors;
  html_index index;
  std::string log_error;
  auto start = std::chrono::steady_clock::now();
  if (o.tap) std::cout << tap_head(chosen.size()) << std::flush;
  live.draw();
  run_entries(chosen, settings, [&](size_t i, const result& r) {
    if (log_error.empty()) log_error = r.log_error;
    t.add(r);
    hypervisors.add(r);
    if (!o.html.empty()) index.add(i, r);
    files.add(i, r);
    if (o.tap) std::cout << tap_entry(t.total(), r) << std::flush;
    else live.ended(r, t);
  });
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  auto per_hypervisor = hypervisors.lines();
  for (auto& line : per_hypervisor) {
    if (o.tap) std::cout << "# " << escaped(line) << "\n"; // a comment, after the test lines
    else std::printf("%s\n", escaped(line).c_str());
  }
  if (!o.tap) {
    std::printf("ran %zu entries of %s in %s on %u jobs\n", t.total(), escaped(o.file).c_str(), seconds_text(seconds).c_str(),
                std::min<unsigned>(jobs, std::max<size_t>(t.total(), 1)));
    std::printf("suite: %zu met, %zu unmet, %zu skipped\n", t.met, t.unmet, t.skipped);
  }
  std::cout.flush();
  // After the summary: a report that cannot be written is told, with the results already shown.
  if (!o.junit.empty()) files.write_junit(o.junit, t, seconds);
  if (!o.json.empty()) files.write_json(o.json);
  if (!o.coverage.empty()) request::write_coverage(o.coverage, files.coverage());
  if (!o.html.empty() && log_error.empty()) try {
      index.write(o.html, std::filesystem::path(o.file).filename().string(), t, per_hypervisor);
    } catch (const std::runtime_error& e) {
      log_error = std::string("html: ") + e.what();
    }
  std::fflush(stdout);
  if (!log_error.empty()) {
    complain(log_error.c_str());
    return exit_output_failed;
  }
  // Skips alone do not fail a suite: an entry whose tools are missing is neither a pass nor a failure.
  return t.unmet == 0 ? 0 : exit_unmet;
}

int run_suite(const suite_options& o) {
  selection_request req;
  req.globs = o.globs;
  req.groups = o.groups;
  req.all = o.all;
  try {
    if (!o.shard.empty()) req.slice = shard_named(o.shard);
  } catch (const std::invalid_argument& e) {
    throw usage_error(e.what());
  }
  suite::suite s = read_suite(o.file, overrides_of(o));
  std::vector<const entry*> chosen;
  try {
    chosen = select(s, req);
  } catch (const std::invalid_argument& e) {
    throw usage_error(e.what());
  }

  if (o.list) {
    // Names are shown as every other line shows them: a C1 control or a byte
    // that is not UTF-8 in a name must not reach the terminal either.
    size_t width = 0;
    for (auto* e : chosen) width = std::max(width, escaped(e->name).size());
    for (auto* e : chosen) {
      std::string groups;
      for (auto& g : e->groups) groups += (groups.empty() ? "" : " ") + g;
      std::printf("%-*s  %s\n", static_cast<int>(width), escaped(e->name).c_str(), groups.c_str());
    }
    return 0;
  }

  // Only a regular file or a new one is written (machine/files): a device,
  // a folder or a link to either is refused before anything runs.
  for (auto* report : {&o.junit, &o.json}) {
    if (report->empty()) continue;
    try {
      files::check_output_file(*report);
    } catch (const files::output_file_error& e) {
      throw usage_error(*report + ": " + e.what());
    }
  }
  if (!o.coverage.empty()) {
    request::check_coverage_file(o.coverage);
    for (auto* e : chosen)
      if (e->unrunnable.empty() && e->options.which_backend() == request::backend::machine) request::check_coverable(e->options.image);
  }
  fresh_log_dir(o.logs);
  if (!o.html.empty()) fresh_html_dir(o.html);
  try {
    return run_selected(o, chosen);
  } catch (const std::exception& e) { // whatever it is (an invalid_argument too): never read as bad input once entries ran
    throw tool_failure(e.what());
  }
}

} // namespace

int suite_command(const suite_options& o) {
  try {
    return run_suite(o);
  } catch (const suite_error& e) {
    std::fprintf(stderr, "%s\n", e.what());
  } catch (const usage_error& e) { // complain() shows an argument echoed back as guest text is: it may hold an ESC
    complain(e.what());
  } catch (const tool_failure& e) {
    complain(e.what());
    return exit_output_failed;
  } catch (const std::runtime_error& e) { // a report file or the logs' folder, before anything ran
    complain(e.what());
  }
  return exit_bad_input;
}

} // namespace tovrask::tool
