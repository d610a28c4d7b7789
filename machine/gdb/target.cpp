// Registers, memory, breakpoints and watchpoints of the machine in gdb's terms.
#include "gdb/target.h"

#include <algorithm>

#include "gdb/registers.h"
#include "judge/verdict.h"

namespace tovrask::gdb {

namespace {

// Each point is a hook on the engine: a peer cannot add them without end.
constexpr size_t max_points = 1024;

// An empty result means a breakpoint of either sort; insert() and remove() use that to choose
// between the watch and breakpoint calls.
std::optional<watch_kind> watch_of(point_kind k) {
  switch (k) {
  case point_kind::write_watch: return watch_kind::write;
  case point_kind::read_watch: return watch_kind::read;
  case point_kind::access_watch: return watch_kind::access;
  default: return std::nullopt;
  }
}

} // namespace

std::optional<std::string> target::read_register(unsigned n) const {
  auto all = registers();
  if (n >= all.size() || !all[n].machine) return std::nullopt;
  uint32_t v = m_->read(*all[n].machine);
  std::string b(4, '\0');
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (8 * i));
  return b;
}

bool target::write_register(unsigned n, std::string_view bytes) {
  auto all = registers();
  if (n >= all.size() || !all[n].machine || bytes.size() != 4) return false;
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(bytes[i]);
  const reg r = *all[n].machine;
  if (h_ && h_->full()) return false;
  try {
    m_->write(r, v);
  } catch (const engine_error&) { // a selector the engine will not load
    return false;
  }
  if (h_) h_->changed([r, v](machine& m) { m.write(r, v); });
  return true;
}

bool target::write_memory(uint32_t address, std::string_view bytes) {
  if (h_ && h_->full()) return false;
  // What was written is made again, also when a write stopped at an unmapped page.
  bool whole = m_->write_memory(address, bytes);
  if (h_) h_->changed([address, copy = std::string(bytes)](machine& m) { m.write_memory(address, copy); });
  return whole;
}

bool target::insert(point_kind kind, uint32_t address, uint32_t length) {
  if (length == 0 || address + (length - 1) < address || points_.size() >= max_points) return false;
  auto w = watch_of(kind);
  if (w) {
    // One the machine could never see: memory the guest cannot read, now.
    if (m_->read_memory(address, length).size() != length) return false;
    m_->insert_watch(*w, address, length);
  } else {
    // One hook serves a software and a hardware breakpoint at one address.
    bool present = std::any_of(points_.begin(), points_.end(), [&](const point& p) { return !watch_of(p.kind) && p.address == address; });
    if (!present && !m_->insert_breakpoint(address)) return false;
  }
  points_.push_back({kind, address, length});
  return true;
}

bool target::remove(point_kind kind, uint32_t address, uint32_t length) {
  auto w = watch_of(kind);
  auto it = std::find_if(points_.begin(), points_.end(), [&](const point& p) {
    return p.kind == kind && p.address == address && (!w || p.length == length);
  });
  if (it == points_.end()) return false;
  points_.erase(it);
  if (w) return m_->remove_watch(*w, address, length);
  bool still = std::any_of(points_.begin(), points_.end(), [&](const point& p) { return !watch_of(p.kind) && p.address == address; });
  if (!still) m_->remove_breakpoint(address);
  return true;
}

void target::clear_points() {
  while (!points_.empty()) {
    // A copy, since remove() erases from the vector. It erases one entry whatever the machine
    // answers, so the loop ends.
    point p = points_.back();
    remove(p.kind, p.address, p.length);
  }
}

debug_stop target::start() {
  if (!h_) return debug_stop{debug_stop::kind::breakpoint};
  debug_stop s = h_->start();
  m_ = &h_->now();
  return s;
}

void target::insert_into_machine(point_kind kind, uint32_t address, uint32_t length) {
  // Early in a run again, code gdb's breakpoint was set in may not be mapped yet.
  if (auto w = watch_of(kind)) m_->insert_watch(*w, address, length);
  else m_->insert_breakpoint_when_mapped(address);
}

void target::land(uint64_t count) {
  h_->go_to(count);
  h_->drop_after(count);
  m_ = &h_->now();
  for (auto& p : points_) insert_into_machine(p.kind, p.address, p.length);
}

debug_stop target::go_to(uint64_t count) {
  land(std::max(count, h_->begin()));
  return debug_stop{debug_stop::kind::reached, watch_kind::write, m_->read(reg::eip)};
}

void target::run_again(const std::function<void(machine&)>& watch, const std::function<void(machine&)>& unwatch) {
  const uint64_t now = m_->instructions();
  h_->go_to(h_->begin());
  m_ = &h_->now();
  watch(*m_);
  h_->forward_to(now);
  unwatch(*m_);
  if (m_->instructions() != now) return land(now); // stopped short (gdb's interrupt): as it stood
  for (auto& p : points_) insert_into_machine(p.kind, p.address, p.length);
}

std::optional<debug_stop> target::back(bool step) {
  const uint64_t now = m_->instructions();
  if (now <= h_->begin()) return std::nullopt;
  if (step) {
    land(now - 1);
    return debug_stop{debug_stop::kind::step, watch_kind::write, m_->read(reg::eip)};
  }
  // The run again from its start with gdb's points, each hit before now
  // noted; then again to the last of them.
  h_->go_to(h_->begin());
  m_ = &h_->now();
  for (auto& p : points_) insert_into_machine(p.kind, p.address, p.length);
  std::optional<uint64_t> last;
  debug_stop hit;
  for (;;) {
    debug_stop s = h_->forward_to(now);
    uint64_t at = m_->instructions();
    if (s.what == debug_stop::kind::breakpoint && at < now) {
      last = at;
      hit = s;
    } else if (s.what == debug_stop::kind::watch && at > h_->begin()) {
      last = at - 1;
      hit = s;
    } else if (s.what != debug_stop::kind::breakpoint && s.what != debug_stop::kind::watch) {
      break;
    }
  }
  land(last.value_or(h_->begin()));
  if (!last) return std::nullopt;
  hit.address = hit.what == debug_stop::kind::watch ? hit.address : m_->read(reg::eip);
  return hit;
}

int target::exit_code() const { return exit_code_of(judge(m_->result()).verdict); }

} // namespace tovrask::gdb
