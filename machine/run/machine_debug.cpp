// The machine under a debugger: stops at breakpoints, watched accesses, steps and interrupts, and resuming.
#include "run/machine_debug.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/hex.h"

namespace tovrask {

namespace {
// Blocks between two questions to the debugger while the guest runs: often
// enough for an interrupt to feel immediate, rare enough to cost nothing.
constexpr uint32_t poll_every = 1024;
} // namespace

debug_stop machine::attach(debug_port& port) {
  if (entered_) throw std::logic_error("a debugger attaches before the first instruction");
  debug_ = std::make_unique<debug_state>();
  debug_->port = &port;
  uint32_t entry = image_.image.entry();
  insert_breakpoint(entry);
  debug_stop s = resume(false);
  remove_breakpoint(entry);
  return s;
}

machine::debug_state& machine::debugger() {
  if (!debug_) throw std::logic_error("no debugger attached");
  return *debug_;
}

debug_stop machine::resume(bool step) {
  auto& d = debugger();
  if (finished_) return debug_stop{};
  if (entered_) {
    uint32_t at = cpu_.read(reg::eip);
    d.skip_break = d.breakpoints.count(at) ? std::optional(at) : std::nullopt;
    d.replay_at = at;
    if (at == block_start_) block_end_ = block_end_before_;
  }
  d.stepping = step;
  d.seen = 0;
  d.watched.reset();
  d.last = debug_stop{};
  every_instruction(step || !d.watches.empty() || d.instructions);
  if (d.stood_since) main_counter_.postpone(std::chrono::steady_clock::now() - *d.stood_since);
  main_segment();
  d.stood_since = std::chrono::steady_clock::now();
  d.stepping = false;
  return finished_ ? debug_stop{} : d.last;
}

void machine::watch_instructions(std::function<void(uint32_t eip)> f) { debugger().instructions = std::move(f); }

debug_stop machine::resume_to(uint64_t count) {
  auto& d = debugger();
  if (finished_) return debug_stop{};
  if (main_counter_.count() >= count) return debug_stop{debug_stop::kind::reached, watch_kind::write, cpu_.read(reg::eip)};
  d.stop_at = count;
  debug_stop s = resume(false);
  d.stop_at.reset();
  if (d.count_armed) forget_code(*d.count_armed, *d.count_armed);
  d.count_armed.reset();
  d.count_hook.reset();
  return s;
}

// After a block is counted, on a resume to a count: a count reached by the
// block's start stops there; one inside it puts a hook on the instruction
// that begins there, and the block runs again translated with it, as the
// hook for an interrupt due inside a block does. Blocks the count is not
// in cost this look alone.
bool machine::debug_counted(uint32_t block) {
  auto& d = *debug_;
  if (!d.stop_at || counting_ != &main_counter_) return false;
  if (main_counter_.count_before(block) >= *d.stop_at) {
    // The engine's EIP at a block's start may still be that of an earlier
    // hook's instruction: the guest stands at the block.
    cpu_.write(reg::eip, block);
    debug_count_reached(block);
    return true;
  }
  auto at = main_counter_.instruction_at_count(*d.stop_at);
  if (!at || d.count_armed == at) return false;
  if (d.count_armed) forget_code(*d.count_armed, *d.count_armed);
  d.count_armed = *at;
  // The machine's own hooks there run first: an interrupt one of them took
  // has the guest in its handler, and the count is reached at the handler's start.
  d.count_hook = cpu_.on_code(*at, *at, [this](uint32_t a) {
    auto& s = *debug_;
    if (s.stop_at && counting_ == &main_counter_ && !pending_ && cpu_.read(reg::eip) == a && main_counter_.count_before(a) == *s.stop_at)
      debug_count_reached(a);
  });
  forget_code(*at, *at);
  counting_->left_at(block);
  block_again_ = block;
  cpu_.write(reg::eip, block);
  return true;
}

void machine::debug_count_reached(uint32_t address) {
  counting_->left_at(address);
  debug_->last = debug_stop{debug_stop::kind::reached, watch_kind::write, address};
  end(stop{stop_reason::breakpoint, 0, {}, "count reached", {}, {}, {}});
}

// Adding or removing a hook on every instruction or access changes how code
// must be translated, so the translations of the image (and of a hosted
// guest, where its tables put it now) go: the kernel runs no other code
// after its entry; code elsewhere that ran before keeps its old translation,
// and a step through it runs on to the next image code. Not with the
// engine's flush of all code, which clears its whole code buffer (seconds).
void machine::forget_translations() {
  auto forget = [this](const program& p) {
    uint32_t first = 0xFFFFFFFF, last = 0;
    for (auto& g : p.image.segments()) {
      if (!g.mem_size) continue;
      first = std::min(first, g.address);
      last = std::max(last, g.address + (g.mem_size - 1));
    }
    if (first <= last) forget_code(first, last);
  };
  forget(image_);
  if (config_.hosted_guest) forget(*config_.hosted_guest);
}

// Translated code of [first, last] as the running code's addresses name it.
// In host mode each page goes by where the kernel's tables (if on) put it
// now, so that its own code can be forgotten while its user code runs; a
// page mapped nowhere, or with no memory behind it, holds no code that
// could run from there. In guest mode the hypervisor's map is fixed.
void machine::forget_code(uint32_t first, uint32_t last) {
  if (config_.mode != boot_mode::host) return cpu_.forget_code(first, last);
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  for (uint64_t at = first; at <= last;) {
    uint32_t physical = 0;
    if (uint64_t n = user_->physical_run(uint32_t(at), last - at + 1, false, &physical)) {
      ranges.emplace_back(physical, uint32_t(physical + (n - 1)));
      at += n;
    } else {
      at = (at | 0xFFF) + 1;
    }
  }
  if (!ranges.empty()) cpu_.forget_physical_code(ranges);
}

void machine::every_instruction(bool on) {
  auto& d = *debug_;
  if (on == bool(d.every_instruction)) return;
  if (on) {
    d.every_instruction = cpu_.on_code(1, 0, [this](uint32_t a) { debug_instruction(a); });
  } else {
    d.every_instruction.reset();
  }
  forget_translations();
}

// Before every instruction while stepping or watching. The first one of a
// resume runs; a step stops before the second (which, after an exception,
// is the handler's first).
void machine::debug_instruction(uint32_t address) {
  auto& d = *debug_;
  if (d.instructions && counting_ == &main_counter_) d.instructions(address);
  if (d.watched) {
    counting_->left_at(address);
    d.last = *d.watched;
    d.watched.reset();
    return end(stop{stop_reason::breakpoint, 0, {}, "watchpoint", {}, {}, {}});
  }
  if (d.stepping && ++d.seen > 1) {
    counting_->left_at(address);
    d.last = debug_stop{debug_stop::kind::step, watch_kind::write, address};
    end(stop{stop_reason::breakpoint, 0, {}, "step", {}, {}, {}});
  }
}

// At every block: the machine's own hooks at the stop address ran before
// the stop, and do not run again when the guest goes on from there; and
// now and then, whether the debugger wants the guest stopped.
bool machine::debug_block(uint32_t address) {
  auto& d = *debug_;
  if (d.replay_at && *d.replay_at != address) d.replay_at.reset();
  if (!d.unmapped_breakpoints.empty()) debug_breakpoints_mapped();
  if (++d.blocks % poll_every || !d.port->interrupt_requested()) return false;
  counting_->left_at(address);
  d.last = debug_stop{debug_stop::kind::interrupt, watch_kind::write, address};
  end(stop{stop_reason::breakpoint, 0, {}, "interrupted", {}, {}, {}});
  return true;
}

bool machine::debug_replayed(uint32_t address) {
  auto& d = *debug_;
  if (d.replay_at != address) return false;
  d.replay_at.reset();
  return true;
}

std::string machine::read_memory(uint32_t address, uint32_t length) const {
  if (length && address + (length - 1) < address) return {};
  return user_->read_bytes(address, length);
}

bool machine::write_memory(uint32_t address, std::string_view bytes) {
  auto n = static_cast<uint32_t>(bytes.size());
  if (n && address + (n - 1) < address) return false;
  uint32_t done = 0;
  while (done < n && user_->write8(address + done, static_cast<uint8_t>(bytes[done]))) ++done;
  // The guest may run what was written, also when a write stopped at an unmapped page.
  if (done) forget_code(address, address + done - 1);
  return done == n;
}

outcome machine::ended_now() const {
  outcome o = outcome_;
  o.log = sim_.log();
  o.instructions = main_counter_.count();
  o.end = stop{stop_reason::time_limit, cpu_.read(reg::eip), describe(cpu_.read(reg::eip)), "cut short here under the debugger", {}, {}, {}};
  return o;
}

} // namespace tovrask
