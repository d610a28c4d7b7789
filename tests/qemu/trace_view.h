// The simulator calls and the kinds of a QEMU run's trace, in its order, as the QEMU tests read them.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "judge/outcome.h"

namespace tovrask::qemu {

inline constexpr uint32_t sim_code(uint32_t number) { return 0x0C3A0000u + number; }

struct traced_call {
  uint32_t eip;
  std::string where;
  sim_call_event call;
};

inline std::vector<traced_call> sim_calls(const outcome& o) {
  std::vector<traced_call> calls;
  for (const auto& e : o.trace)
    if (auto* s = std::get_if<sim_call_event>(&e.detail)) calls.push_back({e.eip, e.where, *s});
  return calls;
}

// "op N" per simulator call, test_main's events by name, "double fault".
inline std::vector<std::string> kinds_of(const outcome& o) {
  std::vector<std::string> kinds;
  for (const auto& e : o.trace) {
    if (auto* s = std::get_if<sim_call_event>(&e.detail)) kinds.push_back("op " + std::to_string(s->code - sim_code(0)));
    if (auto* t = std::get_if<test_event>(&e.detail)) kinds.push_back(t->what);
    if (auto* d = std::get_if<idt_event>(&e.detail); d && d->vector == 8) kinds.push_back("double fault");
  }
  return kinds;
}

} // namespace tovrask::qemu
