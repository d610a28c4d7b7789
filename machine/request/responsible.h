// The hypervisor's instruction behind a failing in-process run's departure, found by running it again with every instruction seen.
#pragma once

#include "judge/verdict.h"
#include "request/options.h"

namespace tovrask::request {

// For a hypervisor run on the in-process PC whose verdict is not PASS: the
// run made again from its inputs (the same instruction budget and time
// limit) until the departure's search ends, and the instruction found put
// on the departure. Any other run, and a departure with no search, costs
// nothing; a replay that finds nothing leaves the judgement as it was.
void name_responsible(const options& o, const program& guest, judgement& j);

} // namespace tovrask::request
