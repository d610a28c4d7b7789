// From outcome to verdict: the exit status decides, then a returned test_main with its failure line, then the stop.
#include "run/verdict.h"

#include <algorithm>


namespace tovrask {

namespace {

// Turns a finished run into a verdict and a one-line reason. judge walks a chain of checks and the
// first that matches returns, so their order matters; before_test words the runs that ended before
// test_main had started. name_of and exit_code_of translate a verdict into its label and its
// number.
std::string before_test(const outcome& o, const std::string& what) {
  std::string s = what + ", before test_main ran";
  if (o.panic_message) s += ": " + *o.panic_message;
  return s;
}

} // namespace

judgement judge(const outcome& o) {
  const stop& e = o.end;
  bool started = o.test_main.has_value();
  // Compares whole log elements, so a longer line that merely contains the text does not count.
  bool fail_logged = std::find(o.log.begin(), o.log.end(), fail_line) != o.log.end();

  if (e.reason == stop_reason::exit_hypercall) {
    // Tested ahead of the status: even status_pass is an error when test_main never started.
    if (!started) return {verdict::error, before_test(o, e.detail)};
    if (e.status == status_pass) return {verdict::pass, "exit hypercall with status 0"};
    if (e.status == status_bad) return {verdict::fail, "exit hypercall with status 0xbad"};
    return {verdict::error, e.detail + ": neither 0 nor 0xbad"};
  }
  // The test decided when test_main came back after printing its failure line.
  if (o.test_result && fail_logged)
    return {verdict::fail, "\"*****FAIL*****\" logged and test_main returned " + std::to_string(*o.test_result)};

  // A failure line without a return lands here too, so a test that logs it and then hits the time
  // limit is a timeout, not a fail.
  switch (e.reason) {
  case stop_reason::instruction_limit:
  case stop_reason::time_limit: return {verdict::timeout, e.detail + " after " + std::to_string(o.instructions) + " instructions"};
  case stop_reason::guest_exception:
  case stop_reason::triple_fault:
  case stop_reason::bad_hypercall:
  case stop_reason::privileged_instruction:
  case stop_reason::unmapped_access: return {verdict::crash, e.detail + " at " + e.where};
  case stop_reason::spin:
    if (!started) return {verdict::error, before_test(o, e.detail)};
    return {verdict::error, e.detail + (o.panic_message ? ": " + *o.panic_message : "") + ", without a verdict"};
  default: return {verdict::error, "the run stopped without a verdict (" + std::string(name_of(e.reason)) + ")"};
  }
}

std::string_view name_of(verdict v) {
  switch (v) {
  case verdict::pass: return "PASS";
  case verdict::fail: return "FAIL";
  case verdict::crash: return "CRASH";
  case verdict::error: return "ERROR";
  case verdict::timeout: return "TIMEOUT";
  }
  return "ERROR";
}

int exit_code_of(verdict v) {
  switch (v) {
  case verdict::pass: return 0;
  case verdict::fail: return 1;
  case verdict::crash: return 3;
  case verdict::error: return 4;
  case verdict::timeout: return 5;
  }
  // Same fallback as name_of for a value no case matches: 4 is the number of error.
  return 4;
}

} // namespace tovrask
