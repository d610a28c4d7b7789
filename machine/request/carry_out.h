// A run carried out on its backend (the in-process machine or QEMU) and its outcome document: what `run` and `suite` both do.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "run/machine.h"
#include "judge/verdict.h"
#include "request/options.h"

namespace tovrask::request {

struct finished_run {
  outcome out;
  machine_config config;
};

// Every check a run makes before it starts, on its backend, without running
// it: a suite refuses a bad entry before any entry runs, with the messages
// the run itself would give. Throws input_error and the loader's errors.
void check_runnable(const options& o, const program& p);

// Throws input_error and the machine's and QEMU's errors, as the run would.
// `blocks`, if given, is told of every block the in-process machine runs.
finished_run run_on_backend(const options& o, const program& p, block_observer* blocks = nullptr);

// The whole outcome as `run --json` gives it: the machine's terms, the
// backend, and QEMU's own record when it ran there (`qemu`).
nlohmann::json outcome_document(const options& o, const finished_run& r, const judgement& j);

} // namespace tovrask::request
