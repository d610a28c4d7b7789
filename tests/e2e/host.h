// Shared by the host-mode end-to-end tests: a host configuration, the screens the kernel paints, the free ranges.
#pragma once

#include <gtest/gtest.h>

#include "e2e.h"
#include "screen/fatal_screen.h"
#include "run/introspect.h"
#include "run/machine.h"
#include "judge/verdict.h"

namespace e2e {

inline tovrask::machine_config host_config(tovrask::multiboot::options loader = {}) {
  tovrask::machine_config c;
  c.mode = tovrask::boot_mode::host;
  c.loader = std::move(loader);
  return c;
}

inline constexpr uint32_t user_mem_start = 0x1000000;
inline uint32_t up8(uint32_t v) { return (v + 7) & ~7u; }

// The screen after fatal_paint: the painted copies, then cells the machine
// left blank (a light grey space) at the start of the run.
inline std::vector<uint8_t> painted_screen(std::string_view text) {
  auto s = tovrask::fatal_paint_bytes(text);
  while (s.size() < 4000) s.insert(s.end(), {0x20, 0x07});
  return s;
}

inline const std::vector<uint8_t>& blank_screen() {
  static const std::vector<uint8_t> s = painted_screen("");
  return s;
}

struct range {
  uint32_t start, end;
  bool operator==(const range&) const = default;
};

inline std::ostream& operator<<(std::ostream& o, const range& r) { return o << std::hex << "[0x" << r.start << ", 0x" << r.end << ")"; }

// The free blocks of one region record, in list order.
inline std::vector<range> free_of(const tovrask::machine& m, const char* region) {
  for (auto& r : tovrask::walk_lmm(m))
    if (r.record == m.symbol(region)) {
      std::vector<range> out;
      for (auto& n : r.nodes) out.push_back({n.address, n.address + n.size});
      return out;
    }
  ADD_FAILURE() << "no region " << region;
  return {};
}

} // namespace e2e
