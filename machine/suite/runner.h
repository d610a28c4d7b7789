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
  bool met = false;
  std::chrono::nanoseconds elapsed{0};
  std::vector<std::string> log; // the simulator's texts
  std::string log_text;         // NAME.log's text
  nlohmann::json outcome;       // as `tovrask run --json` gives it, when asked for; null without a verdict
  std::string log_error;        // why NAME.log could not be written
  std::string coverage;         // the run's lcov tracefile, when asked for (in-process runs only)
};

// One line for people: "HOST-END, reason" or "no verdict, why".
std::string what_happened(const result& r);

struct run_settings {
  unsigned jobs = 1;
  std::string logs; // the folder for NAME.log; empty: none
  bool outcomes = false; // fill result::outcome
  bool coverage = false; // fill result::coverage
  std::function<void()> waiting; // called about every 200 ms while workers run (a progress line)
};

// Runs every entry, `jobs` at a time, and calls `ended` for each as it
// ends, one call at a time on the calling thread. The results are in the
// order of `entries`. Entries are handed out grouped by image, mode and
// memory, so that a worker's next run finds its engine kept.
//
// With more than one job the runs go to worker processes, not threads:
// the engines clear guest memory with madvise, and in one address space
// every clear and every first store to a page interrupts each other core
// running a worker to flush its TLB; past two threads that traffic cost more
// than the threads gained. A worker that dies (an engine that aborts) takes
// only its current entry, which ends with no verdict.
std::vector<result> run_entries(const std::vector<const entry*>& entries, const run_settings& settings,
                                const std::function<void(const result&)>& ended);

} // namespace tovrask::suite
