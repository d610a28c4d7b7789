// The verdict of a run, computed from its outcome in one place, and the tool's exit code for each.
#pragma once

#include <string>
#include <string_view>

#include "judge/diagnosis.h"
#include "judge/outcome.h"

namespace tovrask {

// host_end: a host-mode run that ended as a host run must, on the
// double-fault screen after the test's banner (the test's hypercall trap
// has no gate without a hypervisor).
enum class verdict { pass, fail, crash, error, timeout, host_end };

struct judgement {
  tovrask::verdict verdict;
  std::string reason; // one line: why this verdict
  std::vector<diagnosis_fact> diagnosis = {}; // under a hypervisor: what it did wrong (judge/diagnosis.h)
};

inline constexpr std::string_view fail_line = "*****FAIL*****";
inline constexpr std::string_view banner_line = "BEGIN TEST: tovrask";
inline constexpr std::string_view double_fault_line = "\n***** Double fault!\n";
inline constexpr uint32_t status_pass = 0;
inline constexpr uint32_t status_bad = 0xBAD;

// The verdict and its diagnosis.
judgement judge(const outcome& o);

// The test began: test_main was entered, or the image has no test_main
// symbol to see it by (a run is then not held to have ended before it).
bool test_began(const outcome& o);

std::string_view name_of(verdict v); // "PASS", ..., "HOST-END"
int exit_code_of(verdict v);         // 0, 1, 3, 4, 5, and 0 for HOST-END
inline constexpr int exit_bad_input = 2;

} // namespace tovrask
