// The machine under a debugger: its breakpoints and watched ranges, put in and taken out.
#include "run/machine_debug.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace tovrask {

void machine::insert_breakpoint_when_mapped(uint32_t address) {
  auto& d = debugger();
  if (d.breakpoints.count(address) || insert_breakpoint(address)) return;
  d.breakpoints[address] = breakpoint_hook(address);
  d.unmapped_breakpoints.push_back(address);
}

std::unique_ptr<hook> machine::breakpoint_hook(uint32_t address) {
  return cpu_.on_code(address, address, [this](uint32_t a) {
    auto& s = *debug_;
    if (s.skip_break == a) {
      s.skip_break.reset();
      return;
    }
    counting_->left_at(a);
    s.last = debug_stop{debug_stop::kind::breakpoint, watch_kind::write, a};
    end(stop{stop_reason::breakpoint, 0, {}, "breakpoint", {}, {}, {}});
  });
}

bool machine::insert_breakpoint(uint32_t address) {
  auto& d = debugger();
  if (d.breakpoints.count(address)) return true;
  // In host mode, where no code can be read now (the kernel's paging not
  // yet on, say), an engine of this run alone holds no translation of it
  // that lacks the hook. A kept engine may, and cannot be told (see
  // forget_translations); in guest mode the hypervisor's map is fixed.
  const bool readable = !read_memory(address, 1).empty();
  if (!readable && !(fresh_engine_ && config_.mode == boot_mode::host)) return false;
  d.breakpoints[address] = breakpoint_hook(address);
  if (readable) forget_code(address, address); // code translated before lacks the hook
  return true;
}

void machine::remove_breakpoint(uint32_t address) {
  auto& d = debugger();
  std::erase(d.unmapped_breakpoints, address);
  if (d.breakpoints.erase(address)) forget_code(address, address);
}

// A breakpoint's code readable now: translations of it made before, on an
// engine an earlier machine kept, lack its hook.
void machine::debug_breakpoints_mapped() {
  auto& d = *debug_;
  std::erase_if(d.unmapped_breakpoints, [&](uint32_t a) {
    if (read_memory(a, 1).empty()) return false;
    forget_code(a, a);
    return true;
  });
}

void machine::insert_watch(watch_kind kind, uint32_t address, uint32_t length) {
  auto& d = debugger();
  if (length == 0 || address + (length - 1) < address) throw std::invalid_argument("a watched range that wraps");
  debug_state::watch w{kind, address, length, {}};
  // The engine matches an access by its first byte: a wider access that
  // starts up to three bytes below still touches the range.
  uint32_t first = address >= 3 ? address - 3 : 0, last = address + length - 1;
  debug_stop hit{debug_stop::kind::watch, kind, address};
  auto add = [&](memory_access a) {
    w.hooks.push_back(cpu_.on_access(a, first, last, [this, hit, length](memory_access how, uint32_t at, unsigned size) {
      debug_watched(hit, how, at, size, length);
    }));
  };
  if (kind != watch_kind::read) add(memory_access::write);
  if (kind != watch_kind::write) add(memory_access::read);
  d.watches.push_back(std::move(w));
  forget_translations();
}

bool machine::remove_watch(watch_kind kind, uint32_t address, uint32_t length) {
  auto& ws = debugger().watches;
  for (auto it = ws.begin(); it != ws.end(); ++it)
    if (it->kind == kind && it->address == address && it->length == length) {
      ws.erase(it);
      forget_translations();
      return true;
    }
  return false;
}

void machine::debug_watched(const debug_stop& hit, memory_access, uint32_t at, unsigned size, uint32_t length) {
  if (at >= hit.address + length || at + size <= hit.address) return;
  auto& d = *debug_;
  if (!d.watched) d.watched = hit;
}

} // namespace tovrask
