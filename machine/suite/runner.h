// Running a suite's selected entries at once in worker processes, each with its own machine and kept engine.
#pragma once

#include <functional>
#include <vector>

#include "suite/entry_run.h"

namespace tovrask::suite {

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
