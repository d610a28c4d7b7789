// Running a suite's selected entries at once in worker processes, each with its own machine and kept engine.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "run/verdict.h"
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
  std::string log_text;         // NAME.log's text
  nlohmann::json outcome;       // as `tovrask run --json` gives it, when asked for; null without a verdict
  std::string log_error;        // why NAME.log could not be written
  std::string coverage;         // the run's lcov tracefile, when asked for (in-process runs only)
};

// One line for people: "HOST-END, reason", "no verdict, why" or "not run, why".
std::string what_happened(const result& r);

// How each selected entry ended, and all a suite's summary needs of them.
struct tally {
  size_t met = 0, unmet = 0, no_verdict = 0, skipped = 0; // no_verdict is counted in unmet too
  void add(const result& r);
  size_t total() const { return met + unmet + skipped; }
};

struct run_settings {
  unsigned jobs = 1;
  std::string logs; // the folder for NAME.log; empty: none
  bool outcomes = false; // fill result::outcome
  bool coverage = false; // fill result::coverage
  std::function<void()> waiting; // called about every 200 ms while workers run (a progress line)
};

// Runs every entry, `jobs` at a time, and calls `ended` for each as it
// ends (with its index in `entries`), one call at a time on the calling
// thread; nothing of a result is kept after its call, so a suite's memory
// does not grow with its entries. An entry whose prerequisite is missing
// (request::missing_prerequisite) is not run: its result says why. Entries are handed out grouped by image, mode and
// memory, so that a worker's next run finds its engine kept.
//
// With more than one job the runs go to worker processes, not threads:
// the engines clear guest memory with madvise, and in one address space
// every clear and every first store to a page interrupts each other core
// running a worker to flush its TLB; past two threads that traffic cost more
// than the threads gained. A worker that dies (an engine that aborts) takes
// only its current entry, which ends with no verdict.
void run_entries(const std::vector<const entry*>& entries, const run_settings& settings,
                 const std::function<void(size_t index, const result&)>& ended);

} // namespace tovrask::suite
