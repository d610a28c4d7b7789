// Running the guest in segments and how each ends: the main run, a stop at a symbol, the first reason to stop, the trace of events.
#include "run/machine.h"

#include <algorithm>
#include <utility>

#include "run/machine_debug.h"
#include "run/watchdog.h"

namespace tovrask {

// Runs the guest in segments and settles the one reason each segment ends for. run() and run_to()
// go through main_segment(), which calls segment() and copies what the run left behind into
// outcome_. While the engine runs, hooks and devices call end(), which stores the stop in pending_
// and asks the engine to halt; segment() then finds it there. record() adds to the trace in the
// same way, under the address in event_eip_ if one is set, else EIP. A breakpoint leaves finished_
// false, so the run can be taken up again.
void machine::record(trace_detail detail) {
  uint32_t eip = event_eip_.value_or(cpu_.read(reg::eip));
  if (std::holds_alternative<emulated_event>(detail)) counting_->emulated();
  // A skipped store counts, so that a guest faulting on and on meets the budget.
  if (auto* f = std::get_if<hv_fault_event>(&detail); f && f->skips_instruction) counting_->emulated();
  if (auto* e = std::get_if<sim_call_event>(&detail);
      e && in_panic_ && !panic_message_ && e->code == sim_device::first_code + sim_device::op_print && e->text)
    panic_message_ = e->text;
  record(eip, std::move(detail));
}

void machine::record(uint32_t eip, trace_detail detail) {
  if (trace_.size() >= max_trace_events) {
    ++trace_dropped_;
    return;
  }
  trace_.push_back(trace_event{eip, describe(eip), std::move(detail)});
}

void machine::end(stop s) {
  if (pending_) return; // the first reason stands
  // Whatever eip and where the caller passed are overwritten here, so callers give 0 and an empty
  // string.
  s.eip = event_eip_.value_or(cpu_.read(reg::eip));
  s.where = describe(s.eip);
  pending_ = std::move(s);
  cpu_.request_stop();
}

void machine::time_up() { end(stop{stop_reason::time_limit, 0, {}, "the time limit ran out", {}, {}, {}}); }

void machine::budget_spent() {
  std::string why = "the instruction budget ran out";
  if (uint64_t idle = counting_->idle_deliveries())
    why += " (counting " + std::to_string(idle) + " exceptions delivered with no instruction run between them)";
  end(stop{stop_reason::instruction_limit, 0, {}, why, {}, {}, {}});
}

stop machine::segment(instruction_counter& counter, uint64_t budget, bool fresh) {
  counting_ = &counter;
  if (fresh) {
    auto deadline = std::chrono::steady_clock::now() + config_.time_limit;
    if (config_.deadline) deadline = std::min(deadline, *config_.deadline);
    counter.start(budget, deadline);
  }
  pending_.reset();
  last_block_.reset();
  expired_ = false;
  watchdog_guard watch(cpu_, expired_, counter.deadline());
  uint32_t from = entered_ ? cpu_.read(reg::eip) : entry_address();
  entered_ = true;
  engine_stop how = cpu_.run(from);
  screen_.settle();
  for (;;) {
    bool again = true;
    if (std::exchange(exception_, std::nullopt)) {
      cpu_.exception_over();
      if (counting_->delivered() == instruction_counter::verdict::budget_spent) budget_spent();
    } else if (!std::exchange(resume_, false)) again = false;
    if (pending_) break;
    // Whatever waits to go on (a delivery, a resumed call), the time limit
    // stands: a storm of deliveries runs no block, where the budget and the
    // clock are otherwise looked at.
    if (expired_) break;
    // The PC's own reasons to stop: an interrupt to deliver, a hlt.
    if (!again && how == engine_stop::requested && config_.mode == boot_mode::host) again = host_stopped();
    if (pending_ || !again) break;
    how = cpu_.run(cpu_.read(reg::eip));
    screen_.settle();
  }
  if (!pending_ && expired_) time_up();
  if (!pending_) {
    std::string why = how == engine_stop::invalid_instruction ? "an instruction the engine cannot decode"
                      : how == engine_stop::unmapped_access  ? "an access to unbacked memory"
                                                             : "the engine stopped on its own";
    end(stop{how == engine_stop::unmapped_access ? stop_reason::unmapped_access : stop_reason::guest_exception, 0, {}, why, {}, {}, {}});
  }
  counting_ = &main_counter_;
  return *pending_;
}

void machine::main_segment() {
  auto t0 = std::chrono::steady_clock::now();
  stop s = segment(main_counter_, config_.budget, !main_started_);
  main_started_ = true;
  outcome_.wall += std::chrono::steady_clock::now() - t0;
  outcome_.instructions = main_counter_.count();
  outcome_.log = sim_.log();
  outcome_.kernel_name = sim_.kernel_name();
  outcome_.name_announced = sim_.name_announced();
  outcome_.panic_message = panic_message_;
  outcome_.trace = trace_;
  outcome_.trace_events_dropped = trace_dropped_;
  outcome_.log_texts_dropped = sim_.dropped_texts();
  outcome_.log_bytes_dropped = sim_.dropped_bytes();
  if (config_.mode == boot_mode::host) collect_host_state();
  if (config_.hosted_guest) collect_hosted_guest();
  if (model_chain_) outcome_.chain = model_chain_->record();
  if (s.reason != stop_reason::breakpoint) {
    outcome_.end = s;
    finished_ = true;
  }
}

const outcome& machine::run() {
  while (!finished_) main_segment();
  return outcome_;
}

// True means the run stands at the symbol; false, that it ended before getting there or had
// already finished.
bool machine::run_to(std::string_view name) {
  if (finished_) return false;
  uint32_t at = symbol(name);
  breakpoint_ = cpu_.on_code(at, at, [this](uint32_t a) {
    counting_->left_at(a);
    end(stop{stop_reason::breakpoint, 0, {}, "breakpoint", {}, {}, {}});
  });
  forget_code(at, at); // code translated before, in this run or an earlier one, lacks the hook
  main_segment();
  breakpoint_.reset();
  return !finished_;
}

} // namespace tovrask
