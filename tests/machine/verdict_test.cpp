// The verdict from the outcome: the exit status first, then a returned test_main with its failure line, then the stop.
#include <gtest/gtest.h>

#include <set>

#include "judge/verdict.h"

using namespace tovrask;

namespace {

// Feeds judge() hand-made outcomes and checks the verdict, then checks the exit codes that
// verdicts turn into. A row says how the machine stopped and how far the test got; the loop turns
// its flags into the optional fields and log lines of an outcome. The same stop can give different
// verdicts, since exit status 0 passes only once the test has started.
struct row {
  const char* name;
  stop_reason reason;
  // Set in the rows that end by the exit hypercall, empty in the others.
  std::optional<uint32_t> status;
  bool started;
  bool fail_logged;
  bool returned;
  verdict expected;
};

const row rows[] = {
    {"exit_0", stop_reason::exit_hypercall, 0, true, false, false, verdict::pass},
    {"exit_bad", stop_reason::exit_hypercall, 0xBAD, true, false, false, verdict::fail},
    {"exit_other_status", stop_reason::exit_hypercall, 5, true, false, false, verdict::error},
    {"exit_0_before_the_test", stop_reason::exit_hypercall, 0, false, false, false, verdict::error},
    {"fail_line_and_return", stop_reason::spin, {}, true, true, true, verdict::fail},
    {"fail_line_return_then_budget", stop_reason::instruction_limit, {}, true, true, true, verdict::fail},
    {"fail_line_without_return", stop_reason::spin, {}, true, true, false, verdict::error},
    {"return_without_fail_line", stop_reason::spin, {}, true, false, true, verdict::error},
    {"spin_before_the_test", stop_reason::spin, {}, false, false, false, verdict::error},
    {"budget", stop_reason::instruction_limit, {}, true, false, false, verdict::timeout},
    {"clock", stop_reason::time_limit, {}, false, false, false, verdict::timeout},
    {"exception", stop_reason::guest_exception, {}, true, false, false, verdict::crash},
    {"exception_before_the_test", stop_reason::guest_exception, {}, false, false, false, verdict::crash},
    {"triple_fault", stop_reason::triple_fault, {}, true, false, false, verdict::crash},
    {"bad_hypercall", stop_reason::bad_hypercall, {}, true, false, false, verdict::crash},
    {"privileged", stop_reason::privileged_instruction, {}, true, false, false, verdict::crash},
    {"unmapped", stop_reason::unmapped_access, {}, true, false, false, verdict::crash},
    {"stopped_at_a_breakpoint", stop_reason::breakpoint, {}, true, false, false, verdict::error},
};

TEST(verdict, from_outcome) {
  for (auto& r : rows) {
    outcome o;
    o.end.reason = r.reason;
    o.end.status = r.status;
    // Presence is what marks the test as started; the flag false leaves the field empty.
    if (r.started) o.test_main = test_main_args{0, 2, 0, 0, {}};
    // The log has a line in every row, so a missing failure line is never just an empty log.
    o.log = {"BEGIN TEST: tovrask"};
    if (r.fail_logged) o.log.push_back("*****FAIL*****");
    // Set apart from the log line, because a failure needs both: either one alone is judged an
    // error.
    if (r.returned) o.test_result = -1;
    EXPECT_EQ(judge(o).verdict, r.expected) << r.name << ": " << judge(o).reason;
  }
}

TEST(verdict, exit_codes_are_distinct_and_apart_from_bad_input) {
  std::set<int> codes;
  for (verdict v : {verdict::pass, verdict::fail, verdict::crash, verdict::error, verdict::timeout}) codes.insert(exit_code_of(v));
  // The set merges equal codes, so two verdicts sharing one would leave fewer than five.
  EXPECT_EQ(codes.size(), 5u);
  EXPECT_EQ(codes.count(exit_bad_input), 0u);
  EXPECT_EQ(exit_code_of(verdict::pass), 0);
}

} // namespace
