// Running a suite's selected entries on worker threads, each thread with its own machine and kept engine.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "run/verdict.h"
#include "suite/suite_file.h"
#include "tool/backend_run.h"

namespace tovrask::suite {

struct result {
  const entry* of = nullptr;
  std::optional<tool::finished_run> run; // none when the run could not be made
  std::optional<judgement> judged;       // none: no verdict, which never meets an expectation
  std::string error;                     // why there is no verdict
  bool met = false;
  std::chrono::nanoseconds elapsed{0};
};

// One line for people: "HOST-END, reason" or "no verdict, why".
std::string what_happened(const result& r);

// Runs every entry on up to `jobs` threads and calls `ended` for each as it
// ends (one call at a time, on the thread that ran it). The results are in
// the order of `entries`. Entries are handed out grouped by image, mode and
// memory, so that a thread's next run finds its engine kept.
std::vector<result> run_entries(const std::vector<const entry*>& entries, unsigned jobs,
                                const std::function<void(const result&)>& ended);

} // namespace tovrask::suite
