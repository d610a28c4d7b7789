// What a hypervisor did wrong, in the guest's terms: the first departure from the test's expected acts, and notes on the entry state.
#pragma once

#include <string>
#include <vector>

#include "judge/outcome.h"

namespace tovrask {

// One fact as a grader reads it: "Expected `expected`, but `observed`".
// A note (the entry state against the documented contract) never changes
// the verdict and never stands for the run's departure.
struct diagnosis_fact {
  std::string what, expected, observed, where;
  bool note = false;
};

// From what the guest and the processor did (the trace's hypercalls,
// deliveries and returns, the guest's end, the entry state), never from
// the hypervisor's own words but where they contradict the guest: the
// first departure, if any, then the entry notes. Empty for a run with no
// hypervisor (host mode).
std::vector<diagnosis_fact> diagnose(const outcome& o);

// "expected X, observed Y" in one line, for a TAP or JUnit message.
std::string one_line(const diagnosis_fact& f);

} // namespace tovrask
