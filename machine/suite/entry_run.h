// One suite entry run to its result, and the result's NAME.log.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "judge/outcome.h"
#include "judge/verdict.h"
#include "suite/suite_file.h"

namespace tovrask::suite {

// One entry's run, as the reports need it.
struct result {
  const entry* of = nullptr;
  std::optional<judgement> judged; // none: no verdict, which never meets an expectation
  std::string error;               // why there is no verdict
  std::string skipped;             // why it was not run: a program it needs is missing
  bool met = false;
  std::chrono::nanoseconds elapsed{0};
  std::vector<std::string> log; // the simulator's texts
  std::string serial;           // COM1 as "serial: " lines, escaped (a hypervisor's, or a host run's)
  std::string log_text;         // NAME.log's text
  nlohmann::json outcome;       // as `tovrask run --json` gives it, when asked for; null without a verdict
  std::string log_error;        // why NAME.log could not be written
  std::string coverage;         // the run's lcov tracefile, when asked for (in-process runs only)
};

// One line for people: "HOST-END, reason", "no verdict, why" or "not run, why".
std::string what_happened(const result& r);

// An entry's result in the words of its report line, unescaped: `status`
// "met", "UNMET" or "SKIP"; `verdict` the verdict's word, "no verdict" or
// "not run"; `rest` " as expected (reason)", ", expected PASS (reason)"
// or " (why)".
struct result_words {
  std::string status, verdict, rest;
};
result_words words_of(const result& r);

// How each selected entry ended, and all a suite's summary needs of them.
struct tally {
  size_t met = 0, unmet = 0, no_verdict = 0, skipped = 0; // no_verdict is counted in unmet too
  void add(const result& r);
  size_t total() const { return met + unmet + skipped; }
};

struct run_settings {
  unsigned jobs = 1;
  std::string logs; // the folder for NAME.log; empty: none
  std::string html; // the HTML report's folder, for the entry's page; empty: none
  bool outcomes = false; // fill result::outcome
  bool coverage = false; // fill result::coverage
  std::function<void()> waiting; // called about every 200 ms while workers run (a progress line)
};

// Runs one entry on its backend (or not at all, when a program it needs is
// missing) and writes its NAME.log.
result run_one(const entry& e, const run_settings& s);

// NAME.log of a finished result (`out` null: the entry gave no outcome), and
// its HTML page when asked for; a file that cannot be written is told in the
// result.
void write_log(const run_settings& s, result& r, const outcome* out);

} // namespace tovrask::suite
