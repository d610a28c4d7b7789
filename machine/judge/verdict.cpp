// From outcome to verdict: the exit status decides, then a returned test_main with its failure line, then the stop.
#include "judge/verdict.h"

#include <algorithm>

#include "judge/hv_end.h"
#include "screen/fatal_screen.h"

namespace tovrask {

namespace {

std::string before_test(const outcome& o, const std::string& what) {
  std::string s = what + ", before test_main ran";
  if (o.panic_message) s += ": " + *o.panic_message;
  return s;
}

std::string joined(const std::vector<std::string>& acts) {
  std::string s;
  for (const auto& a : acts) s += (s.empty() ? "" : "; ") + a;
  return s;
}

std::string function_of(const std::string& where) { return where.substr(0, where.find('+')); }

std::string unchecked_start(const outcome& o) {
  return o.test_main || !o.lacks("test_main") ? "" : " (the image has no test_main symbol: its start is not checked)";
}

// Where the run stopped, when that is known: a QEMU run that ended by
// itself has no place to name.
std::string at_where(const stop& e) { return e.where.empty() ? "" : " at " + e.where; }

// The time limit or the budget: the machine counts the instructions run;
// QEMU counts none and tells where the guest was instead.
judgement out_of_time(const outcome& o) {
  const stop& e = o.end;
  if (o.qemu) return {verdict::timeout, e.detail + at_where(e)};
  return {verdict::timeout, e.detail + " after " + std::to_string(o.instructions) + " instructions"};
}

// The road of the last delivery through the IDT, for the reason line.
std::string last_delivery(const outcome& o) {
  for (auto it = o.trace.rbegin(); it != o.trace.rend(); ++it)
    if (auto* d = std::get_if<idt_event>(&it->detail); d && !d->history.empty()) return d->history + " at " + it->where;
  return "";
}

// Host mode ends in a spin: the double-fault screen, the kernel-return
// screen, or panic's spin; or in a triple fault.
judgement judge_host(const outcome& o) {
  const stop& e = o.end;
  auto banner = std::find(o.log.begin(), o.log.end(), banner_line);
  bool fail_logged = std::find(o.log.begin(), o.log.end(), fail_line) != o.log.end();
  std::string road = last_delivery(o);
  switch (e.reason) {
  case stop_reason::instruction_limit:
  case stop_reason::time_limit: return out_of_time(o);
  // It never runs again: the time limit would run out, as it does on QEMU.
  case stop_reason::halted: return {verdict::timeout, e.detail + at_where(e)};
  // The kernel ended the run itself, as it does by spinning: its markers decide.
  case stop_reason::spin:
  case stop_reason::debug_exit: break;
  default: return {verdict::crash, e.detail + at_where(e)};
  }
  bool reported = !o.log.empty() && o.log.back() == double_fault_line;
  // Without the handler's symbol its spin is known by its text and screen.
  if (function_of(e.where) == "double_fault_handler" || (o.lacks("double_fault_handler") && reported)) {
    fatal_screen shown = recognise_fatal_screen(o.screen);
    if (!reported || shown != fatal_screen::double_fault)
      return {verdict::error, std::string("double_fault_handler stopped without ") +
                                  (reported ? "the double-fault screen" : "its text on the simulator log")};
    if (banner == o.log.end())
      return {verdict::crash, "the double-fault screen before the test's banner" + (road.empty() ? "" : ": " + road)};
    return {verdict::host_end, "the double-fault screen after the banner, the expected end of a host run" +
                                   (road.empty() ? "" : " (" + road + ")")};
  }
  if (o.test_result) {
    std::string s = "test_main returned " + std::to_string(*o.test_result);
    if (fail_logged) s = "\"*****FAIL*****\" logged and " + s;
    if (recognise_fatal_screen(o.screen) == fatal_screen::kernel_return) s += ": the kernel-return screen";
    return {verdict::fail, s};
  }
  if (o.lacks("test_main") && recognise_fatal_screen(o.screen) == fatal_screen::kernel_return)
    return {verdict::fail, "the kernel-return screen" + unchecked_start(o)};
  if (!test_began(o)) return {verdict::error, before_test(o, e.detail)};
  return {verdict::error, e.detail + (o.panic_message ? ": " + *o.panic_message : "") + ", without a verdict"};
}

} // namespace

bool test_began(const outcome& o) { return o.test_main.has_value() || o.lacks("test_main"); }

namespace {
judgement verdict_of(const outcome& o) {
  // A hosted run is the guest's, whoever asks: the tool after the run, or
  // gdb's stub at its end and at `monitor verdict`.
  if (judged_as_the_pc(o)) {
    outcome guest = o;
    judged_from_the_guest(guest);
    return verdict_of(guest);
  }
  if (o.mode == boot_mode::host) return judge_host(o);
  // On QEMU the guest's acts give the end and the hypervisor's own line is
  // held against them: a run they tell two ways has no verdict.
  const hypervisor_report* hv = o.qemu && o.qemu->hypervisor ? &*o.qemu->hypervisor
                                : o.hosted && o.hosted->hypervisor ? &*o.hosted->hypervisor
                                                                   : nullptr;
  // A run the watcher did not see whole (the user's gdb ran the guest
  // first) has no verdict: what it missed could be anything.
  if (o.qemu && !o.qemu->unwatched.empty()) return {verdict::error, o.qemu->unwatched};
  // A guest that never ran has no verdict of its own, whatever ended the
  // run (its limits too: QEMU sees no spin of a foreign hypervisor's, the
  // PC does), on every backend and loader alike: what the hypervisor did
  // last, its own end line when it wrote one, is the reason.
  const bool guest_ran = o.hosted ? o.hosted->guest_ran : !o.qemu || !o.qemu->hypervisor || o.qemu->entry.reached;
  if (!guest_ran) {
    std::string last = hv && hv->end_kind ? *hv->end_kind + ": " + hv->end_text : o.hosted ? o.hosted->machine_end.detail : o.end.detail;
    return {verdict::error, "the guest never ran (the hypervisor: " + last + ")"};
  }
  if (hv && !hv->disagreement.empty()) return {verdict::error, "the hypervisor disagrees with what the guest did: " + hv->disagreement};
  const stop& e = o.end;
  bool started = test_began(o);
  bool fail_logged = std::find(o.log.begin(), o.log.end(), fail_line) != o.log.end();

  if (e.reason == stop_reason::exit_hypercall) {
    if (!started) return {verdict::error, before_test(o, e.detail)};
    // Status 0 is the test's word only after the test's whole chain.
    if (e.status == status_pass && o.chain && !o.chain->complete)
      return {verdict::fail, "exit hypercall with status 0, but " +
                                 o.chain->departure.value_or("the test was not seen whole: " +
                                                             (o.chain->acts.empty() ? std::string("none of its acts") : "only " + joined(o.chain->acts)))};
    if (e.status == status_pass) return {verdict::pass, "exit hypercall with status 0" + unchecked_start(o)};
    if (e.status == status_bad) return {verdict::fail, "exit hypercall with status 0xbad" + unchecked_start(o)};
    return {verdict::error, e.detail + ": neither 0 nor 0xbad"};
  }
  // The test decided when test_main came back after printing its failure line.
  if (o.test_result && fail_logged)
    return {verdict::fail, "\"*****FAIL*****\" logged and test_main returned " + std::to_string(*o.test_result)};

  switch (e.reason) {
  case stop_reason::instruction_limit:
  case stop_reason::time_limit: return out_of_time(o);
  case stop_reason::guest_exception:
  case stop_reason::triple_fault:
  case stop_reason::bad_hypercall:
  case stop_reason::privileged_instruction:
  case stop_reason::unmapped_access: return {verdict::crash, e.detail + at_where(e)};
  case stop_reason::spin:
    if (!started) return {verdict::error, before_test(o, e.detail)};
    // Without test_main's symbol its return is not seen: the failure line
    // and the kernel's stop after it decide.
    if (o.lacks("test_main") && fail_logged) return {verdict::fail, "\"*****FAIL*****\" logged and " + e.detail + unchecked_start(o)};
    return {verdict::error, e.detail + (o.panic_message ? ": " + *o.panic_message : "") + ", without a verdict"};
  default: return {verdict::error, "the run stopped without a verdict (" + std::string(name_of(e.reason)) + ")"};
  }
}

} // namespace

judgement judge(const outcome& o) {
  judgement j = verdict_of(o);
  j.diagnosis = diagnose(o);
  return j;
}

std::string_view name_of(verdict v) {
  switch (v) {
  case verdict::pass: return "PASS";
  case verdict::fail: return "FAIL";
  case verdict::crash: return "CRASH";
  case verdict::error: return "ERROR";
  case verdict::timeout: return "TIMEOUT";
  case verdict::host_end: return "HOST-END";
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
  case verdict::host_end: return 0;
  }
  return 4;
}

} // namespace tovrask
