// A run's options, defined once for the command line and for a suite entry, which reads the same settings.
#pragma once

#include <CLI/CLI.hpp>

#include "request/options.h"

namespace tovrask::request {

// The options of `run` (both modes, both backends) on `run`, into `o`.
void add_run_options(CLI::App& run, options& o);

// The options of `debug`: those of `run`, and the debugger to start.
void add_debug_options(CLI::App& debug, options& o);

// An option naming a file to write: an empty value names none and is
// refused, not taken for the option left out.
CLI::Validator file_to_write();

// The options of `faults` on `faults`, into `o`.
void add_faults_options(CLI::App& faults, options& o);

} // namespace tovrask::request
