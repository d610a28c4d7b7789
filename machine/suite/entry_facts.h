// What an entry runs, named for graders: its hypervisor, backend, fault kind, processor and memory.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "suite/suite_file.h"

namespace tovrask::suite {

// The hypervisor's file the entry boots (every guest run on QEMU, and one on
// the in-process PC given `hypervisor`); empty for the in-process model or a
// host run.
std::string hypervisor_file(const entry& e);

// JUnit's properties and the HTML page's facts, in this order: hypervisor
// (its file, "model" for the in-process one, "none" in host mode), backend
// ("machine" or "qemu"), fault (hv-fault), cpu (the model the run gets) and
// memory (MiB of the guest's RAM, or the PC's in host mode).
std::vector<std::pair<std::string, std::string>> entry_properties(const entry& e);

// The entry's first group, or `otherwise` when it has none: JUnit's classname
// and the report's column.
std::string first_group(const entry& e, const std::string& otherwise);

// What the hypervisor is told of the run (its command line and the
// processor): entries that agree on it are the same test on either backend.
std::string hypervisor_settings(const entry& e);

} // namespace tovrask::suite
