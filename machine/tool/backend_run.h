// One run on the chosen backend (the in-process machine or QEMU), in the machine's terms: what `run` and `suite` both do.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "outcome.h"
#include "run/machine.h"
#include "run/verdict.h"
#include "tool/options.h"

namespace tovrask::tool {

struct finished_run {
  outcome out;
  machine_config config;
  std::optional<qemu::qemu_outcome> raw; // QEMU's own record
};

// Throws input_error and the machine's and QEMU's errors, as the run would.
// `blocks`, if given, is told of every block the in-process machine runs.
finished_run run_on_backend(const options& o, const program& p, block_observer* blocks = nullptr);

// The whole outcome as `run --json` gives it: the machine's terms, the
// backend, and QEMU's own record when it ran there.
nlohmann::json outcome_document(const options& o, const finished_run& r, const judgement& j);

} // namespace tovrask::tool
