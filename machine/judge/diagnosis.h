// What a hypervisor did wrong, in the guest's terms: the first departure from the test's expected acts, and notes on the entry state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "judge/outcome.h"

namespace tovrask {

// What a replay of an in-process run looks for to name the hypervisor's
// instruction behind a departure: the last change of a register before the
// handler's entry, the last write to a word of the frame, or the return to
// the guest past the store.
struct culprit_search {
  enum class kind { register_at_handler, frame_word, return_past_store } what;
  std::string register_name; // register_at_handler: "EAX", "EBX", ...
  uint32_t address = 0;      // frame_word: the word's address in the guest
  uint32_t handler = 0;      // the handler's entry, where the search ends (not for return_past_store)
  uint32_t store_eip = 0;    // the test's store: what went wrong came after the guest reached it
};

// The hypervisor's instruction a replay found responsible: `where` is its
// symbol, `source` its file and line where the hypervisor has a line table,
// `count` the instruction count it ran at; `carried_by`, where the
// value went on through another instruction to the guest (a popa, an iret),
// is that one.
struct responsible_instruction {
  uint32_t eip = 0;
  std::string where;
  std::string source;
  uint64_t count = 0;
  std::string carried_by;
};

// One fact as a grader reads it: "Expected `expected`, but `observed`".
// A note (the entry state against the documented contract) never changes
// the verdict and never stands for the run's departure.
struct diagnosis_fact {
  std::string what, expected, observed, where;
  bool note = false;
  std::optional<culprit_search> search = {};               // for the departure, where one instruction is behind it
  std::optional<responsible_instruction> responsible = {}; // found by a replay, where one was made
};

// From what the guest and the processor did (the trace's hypercalls,
// deliveries and returns, the guest's end, the entry state), never from
// the hypervisor's own words but where they contradict the guest: the
// first departure, if any, then the entry notes. Empty for a run with no
// hypervisor (host mode).
std::vector<diagnosis_fact> diagnose(const outcome& o);

// "0x00101234 hv::deliver(...)+0x5c (instruction count 512, carried on by ...)".
std::string responsible_text(const responsible_instruction& r);

// "expected X, observed Y" in one line, for a TAP or JUnit message.
std::string one_line(const diagnosis_fact& f);

} // namespace tovrask
