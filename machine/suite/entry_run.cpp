// One suite entry run to its result: prerequisites, the run on its backend, the verdict met or not, its NAME.log.
#include "suite/entry_run.h"

#include "request/carry_out.h"
#include "request/coverage_output.h"
#include "request/prerequisites.h"
#include "request/responsible.h"
#include "judge/report.h"
#include "suite/entry_log.h"
#include "suite/html_page.h"
#include "termination.h"

namespace tovrask::suite {

std::string what_happened(const result& r) {
  if (!r.skipped.empty()) return "not run, " + r.skipped;
  if (!r.judged) return "no verdict, " + r.error;
  return std::string(name_of(r.judged->verdict)) + ", " + r.judged->reason;
}

result_words words_of(const result& r) {
  std::string expected(name_of(r.of->expect));
  if (!r.skipped.empty()) return {"SKIP", "not run", " (" + r.skipped + ")"};
  if (!r.judged) return {"UNMET", "no verdict", ", expected " + expected + " (" + r.error + ")"};
  std::string verdict(name_of(r.judged->verdict)), reason = " (" + r.judged->reason + ")";
  if (r.met) return {"met", verdict, " as expected" + reason};
  return {"UNMET", verdict, ", expected " + expected + reason};
}

void tally::add(const result& r) {
  if (!r.skipped.empty()) ++skipped;
  else if (r.met) ++met;
  else {
    ++unmet;
    if (!r.judged) ++no_verdict;
  }
}

void write_log(const run_settings& s, result& r, const outcome* out) {
  r.log_text = entry_log(*r.of, out, r);
  if (!s.logs.empty()) try {
      write_entry_log(s.logs, r.of->name, r.log_text);
    } catch (const std::runtime_error& x) {
      r.log_error = std::string("logs: ") + x.what();
    }
  if (!s.html.empty() && r.log_error.empty()) try {
      write_entry_page(s.html, r, out);
    } catch (const std::exception& x) {
      r.log_error = std::string("html: ") + x.what();
    }
}

result run_one(const entry& e, const run_settings& s) {
  result r;
  r.of = &e;
  auto start = std::chrono::steady_clock::now();
  std::optional<request::finished_run> run;
  if (!e.unrunnable.empty()) {
    // A bad submission fails its own entry: there is nothing to run.
    r.judged = judgement{verdict::error, e.unrunnable};
    r.met = e.expect == verdict::error;
    write_log(s, r, nullptr);
    return r;
  }
  r.skipped = request::missing_prerequisite(e.options);
  if (!r.skipped.empty()) {
    write_log(s, r, nullptr);
    return r;
  }
  try {
    std::optional<coverage::block_record> blocks;
    if (s.coverage && e.options.which_backend() == request::backend::machine) blocks.emplace();
    run = request::run_on_backend(e.options, *e.image, blocks ? &*blocks : nullptr);
    if (blocks) r.coverage = request::coverage_text(e.options.image, *e.image, *blocks);
    r.judged = judge(run->out);
    request::name_responsible(e.options, *e.image, *r.judged);
    r.met = r.judged->verdict == e.expect;
  } catch (const std::exception& x) {
    r.error = x.what();
  }
  r.elapsed = std::chrono::steady_clock::now() - start;
  // A termination signal that a QEMU run caught (this entry given up on, or
  // the suite killed) ends the process once the run has cleaned up, before
  // it writes a log that whoever gave up on the entry writes.
  qemu::end_by_caught_signal();
  if (run) {
    r.log = run->out.log;
    r.serial = serial_lines(run->out);
    if (s.outcomes && r.judged) {
      r.outcome = request::outcome_document(e.options, *run, *r.judged);
    }
  }
  write_log(s, r, run ? &run->out : nullptr);
  return r;
}

} // namespace tovrask::suite
