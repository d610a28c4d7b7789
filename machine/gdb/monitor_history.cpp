// gdb's `monitor` commands about the run's history: the count now, and going to any count of it.
#include <charconv>
#include <sstream>

#include "core/hex.h"
#include "gdb/commands.h"
#include "judge/guest_text.h"

namespace tovrask::gdb {

namespace {

std::optional<uint64_t> count_of(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// An address in the code of whoever ran it: a hosted hypervisor's guest
// above CPL 0, the image otherwise.
std::string where(const machine& m, uint32_t eip) {
  const bool guest = m.hosted_acts() && (m.read(reg::cs) & 3) != 0;
  const program& p = guest ? m.guest_program() : m.image();
  return hex(eip) + " " + escaped(p.image.symbols().describe(eip)) + (m.hosted_acts() ? guest ? " (guest)" : " (hypervisor)" : "");
}

std::string position(const machine& m) {
  std::ostringstream out;
  out << "instruction count " << m.instructions() << ", EIP " << where(m, m.read(reg::eip)) << ", CPL " << (m.read(reg::cs) & 3) << "\n";
  return out.str();
}

} // namespace

std::optional<std::string> commands::history_monitor(std::string_view command) {
  std::string_view word = command.substr(0, command.find(' '));
  std::string_view rest = word.size() < command.size() ? command.substr(word.size() + 1) : std::string_view{};
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (word != "icount" && word != "goto") return std::nullopt;
  if (!t_.reversible()) return "this run has no history to go through\n";
  if (t_.finished()) return "the run is over\n";
  if (word == "icount") {
    if (!rest.empty()) return "usage: monitor icount\n";
    return position(t_.guest()) + "the history starts at count " + std::to_string(t_.history_begin()) + "\n";
  }
  auto n = count_of(rest);
  if (!n) return "usage: monitor goto COUNT (a decimal instruction count)\n";
  if (*n < t_.history_begin())
    return "count " + std::to_string(*n) + " is before the history, which starts at " + std::to_string(t_.history_begin()) + "; the run stays at " +
           std::to_string(t_.guest().instructions()) + "\n";
  const uint64_t was = t_.guest().instructions();
  debug_stop s = t_.go_to(*n);
  if (t_.finished()) {
    uint64_t end = t_.guest().result().instructions;
    t_.go_to(was);
    stopped(debug_stop{debug_stop::kind::reached, watch_kind::write, t_.guest().read(reg::eip)});
    return "the run ends at count " + std::to_string(end) + ", before " + std::to_string(*n) + "; the run stays at " + std::to_string(was) + "\n";
  }
  stopped(s);
  std::string text = position(t_.guest());
  if (t_.guest().instructions() != *n) text = "stopped before count " + std::to_string(*n) + ": " + text;
  return text + "(gdb shows the new place after `maintenance flush register-cache`)\n";
}

} // namespace tovrask::gdb
