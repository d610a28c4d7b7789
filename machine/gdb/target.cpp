// Registers, memory, breakpoints and watchpoints of the machine in gdb's terms.
#include "gdb/target.h"

#include <algorithm>

#include "gdb/registers.h"
#include "judge/verdict.h"

namespace tovrask::gdb {

namespace {

// Each point is a hook on the engine: a peer cannot add them without end.
constexpr size_t max_points = 1024;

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
  uint32_t v = m_.read(*all[n].machine);
  std::string b(4, '\0');
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (8 * i));
  return b;
}

bool target::write_register(unsigned n, std::string_view bytes) {
  auto all = registers();
  if (n >= all.size() || !all[n].machine || bytes.size() != 4) return false;
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(bytes[i]);
  try {
    m_.write(*all[n].machine, v);
  } catch (const engine_error&) { // a selector the engine will not load
    return false;
  }
  return true;
}

bool target::insert(point_kind kind, uint32_t address, uint32_t length) {
  if (length == 0 || address + (length - 1) < address || points_.size() >= max_points) return false;
  auto w = watch_of(kind);
  if (w) {
    m_.insert_watch(*w, address, length);
  } else {
    // One hook serves a software and a hardware breakpoint at one address.
    bool present = std::any_of(points_.begin(), points_.end(), [&](const point& p) { return !watch_of(p.kind) && p.address == address; });
    if (!present && !m_.insert_breakpoint(address)) return false;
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
  if (w) return m_.remove_watch(*w, address, length);
  bool still = std::any_of(points_.begin(), points_.end(), [&](const point& p) { return !watch_of(p.kind) && p.address == address; });
  if (!still) m_.remove_breakpoint(address);
  return true;
}

void target::clear_points() {
  while (!points_.empty()) {
    point p = points_.back();
    remove(p.kind, p.address, p.length);
  }
}

int target::exit_code() const { return exit_code_of(judge(m_.result()).verdict); }

} // namespace tovrask::gdb
