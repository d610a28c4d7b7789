// gdb's `monitor` commands about the run's history: the count now, going to any count of it, and who last wrote
// a place in memory or changed a register.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <vector>

#include "core/hex.h"
#include "gdb/commands.h"
#include "gdb/registers.h"
#include "judge/guest_text.h"
#include "run/change_watch.h"

namespace tovrask::gdb {

namespace {

// Answers the monitor commands that need the run's history. history_monitor() splits off the first
// word and hands back nothing for a word it does not know, so that its caller can try the other
// commands. icount reads the machine as it stands, and goto moves the target and records the new
// stop for later stop replies. last-write and last-reg run the history again with a change_watch
// that looks at a value at every instruction, then tell which instruction changed it last.
constexpr uint64_t max_watched = 4096; // bytes `last-write` compares before every instruction

// Decimal digits only, and all of the text: "12x", a sign, an empty text or a number beyond 64
// bits gives nothing.
std::optional<uint64_t> count_of(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// An address in the code of whoever ran it: a hosted hypervisor's guest
// above CPL 0, the image otherwise.
std::string where(const machine& m, uint32_t eip, uint32_t cs) {
  // The low two bits of CS are the CPL: 0x23 is level 3, the guest, and 0x08 is level 0, the
  // hypervisor. It matters because the two programs have separate symbols, and the same address
  // may mean a different function in each.
  const bool guest = m.hosted_acts() && (cs & 3) != 0;
  const program& p = guest ? m.guest_program() : m.image();
  return hex(eip) + " " + escaped(as_source_spells(p.image.symbols().describe(eip))) + (m.hosted_acts() ? guest ? " (guest)" : " (hypervisor)" : "");
}

std::string bytes_text(const std::string& b) {
  if (b.empty()) return "(unreadable)";
  std::string out;
  // Taken as unsigned char, since a negative char would be widened and print as ffffffxx. Each
  // byte adds "xx " and the last space is dropped, so 0A FF reads "0a ff"; that needs at least one
  // byte, which the test above ensures.
  for (unsigned char c : b) {
    char x[4];
    std::snprintf(x, sizeof x, "%02x ", c);
    out += x;
  }
  out.pop_back();
  return out;
}

// A number (0x for hex) or a symbol of the image or of a hosted guest.
std::optional<uint32_t> address_of(const machine& m, std::string_view s) {
  if (s.empty()) return std::nullopt;
  const bool hex_digits = s.starts_with("0x") || s.starts_with("0X");
  uint64_t v = 0;
  std::string_view digits = hex_digits ? s.substr(2) : s;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, hex_digits ? 16 : 10);
  // The number must use up all the digits and fit in 32 bits; otherwise the text is looked up as a
  // symbol. "4096" is therefore the address 0x1000, while "beef" without 0x is a name.
  if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size() && v <= 0xFFFFFFFFu) return uint32_t(v);
  // The image comes first, so a name found in both programs means the image's.
  for (const program* p : {&m.image(), &m.guest_program()})
    if (auto sym = p->image.symbols().find(s)) return sym->address;
  return std::nullopt;
}

std::string cause(const machine& m, uint64_t count, uint32_t eip, uint32_t cs) {
  return "instruction count " + std::to_string(count) + ", EIP " + where(m, eip, cs) + ", CPL " + std::to_string(cs & 3);
}

std::string position(const machine& m) {
  std::ostringstream out;
  out << cause(m, m.instructions(), m.read(reg::eip), m.read(reg::cs)) << "\n";
  return out.str();
}

} // namespace

std::optional<std::string> commands::history_monitor(std::string_view command) {
  // "goto 500" gives the word "goto" and the rest "500". Without a space the word is the whole
  // command and the rest stays empty.
  std::string_view word = command.substr(0, command.find(' '));
  std::string_view rest = word.size() < command.size() ? command.substr(word.size() + 1) : std::string_view{};
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  // Must come before the checks on history: otherwise `log` or `verdict` would be refused on a run
  // that cannot go back or is over.
  if (word != "icount" && word != "goto" && word != "last-write" && word != "last-reg") return std::nullopt;
  if (!t_.reversible()) return "this run has no history to go through\n";
  if (t_.finished()) return "the run is over\n";
  if (word == "last-write") return last_write(rest);
  if (word == "last-reg") return last_register(rest);
  if (word == "icount") {
    if (!rest.empty()) return "usage: monitor icount\n";
    return position(t_.guest()) + "the history starts at count " + std::to_string(t_.history_begin()) + "\n";
  }
  auto n = count_of(rest);
  if (!n) return "usage: monitor goto COUNT (a decimal instruction count)\n";
  if (*n < t_.history_begin())
    return "count " + std::to_string(*n) + " is before the history, which starts at " + std::to_string(t_.history_begin()) + "; the run stays at " +
           std::to_string(t_.guest().instructions()) + "\n";
  // Kept before go_to(), which moves the target away from this count.
  const uint64_t was = t_.guest().instructions();
  debug_stop s = t_.go_to(*n);
  // The run ended before the count asked for, so it is taken back to where it was. From count 200,
  // `goto 500` in a run that ends at 300 reports 300 and stays at 200. The end is read first, as
  // going back leaves the finished run behind.
  if (t_.finished()) {
    uint64_t end = t_.guest().result().instructions;
    t_.go_to(was);
    // The stop is made by hand to show a live machine again. Its kind is reached, so stop_reply()
    // sends a plain T05 and the watch kind in it is not looked at.
    stopped(debug_stop{debug_stop::kind::reached, watch_kind::write, t_.guest().read(reg::eip)});
    return "the run ends at count " + std::to_string(end) + ", before " + std::to_string(*n) + "; the run stays at " + std::to_string(was) + "\n";
  }
  stopped(s);
  std::string text = position(t_.guest());
  // Something else, such as gdb's interrupt, may stop the machine on the way; the text then gives
  // the place it really reached.
  if (t_.guest().instructions() != *n) text = "stopped before count " + std::to_string(*n) + ": " + text;
  return text + "(gdb shows the new place after `maintenance flush register-cache`)\n";
}

} // namespace tovrask::gdb

namespace tovrask::gdb {

namespace {

// The run again from the start of history to now with every instruction
// seen (change_watch). gdb's interrupt cuts the search short, as any run.
std::optional<change_watch::change> last_change(target& t, const std::function<std::string(machine&)>& value) {
  change_watch watch(value);
  t.run_again([&](machine& m) { m.watch_instructions([&watch, &m](uint32_t eip) { watch.saw(m, eip); }); },
              [&](machine& m) {
                // Takes the callback off again: it holds a reference to `watch`, which ends with
                // this function, while the machine may live on.
                m.watch_instructions({});
                watch.saw(m, m.read(reg::eip)); // the instruction just before now may have changed it
              });
  return watch.last();
}

} // namespace

std::string commands::last_write(std::string_view args) {
  std::string_view where_text = args.substr(0, args.find(' '));
  std::string_view length_text = where_text.size() < args.size() ? args.substr(where_text.size() + 1) : std::string_view{};
  auto first = address_of(t_.guest(), where_text);
  auto length = length_text.empty() ? std::optional<uint64_t>(4) : count_of(length_text);
  // Counted in 64 bits so that the last byte cannot wrap: FFFFFFFC with length 4 ends at FFFFFFFF
  // and passes, FFFFFFFE with length 4 is refused.
  if (!first || !length || *length == 0 || *length > max_watched || uint64_t(*first) + *length - 1 > 0xFFFFFFFFu)
    return "usage: monitor last-write ADDRESS|SYMBOL [LENGTH] (a decimal length, 4 unless given, at most " + std::to_string(max_watched) + ")\n";
  const auto n = static_cast<uint32_t>(*length);
  // By the physical bytes behind the range now: a hypervisor writes its
  // guest's memory through a mapping of its own.
  std::vector<uint32_t> bytes;
  // Translated byte by byte, because neighbouring addresses on two pages may lie far apart in
  // physical memory. One byte that is not mapped or not in memory refuses the whole range.
  for (uint32_t i = 0; i < n; ++i) {
    auto b = t_.guest().physical_of(*first + i);
    if (!b || !t_.guest().physical().contains(*b, 1)) return "memory at " + hex(*first) + " (" + std::to_string(n) + " bytes) cannot be read now\n";
    bytes.push_back(*b);
  }
  // The watched value is the bytes' present content as one string, in address order. Storing what
  // is already there gives the same string. The lambda holds `bytes` by reference, which is enough
  // because the search ends before this method returns.
  auto c = last_change(t_, [&bytes](machine& m) {
    std::string v;
    for (uint32_t b : bytes) v += static_cast<char>(m.physical().bytes(b, 1)[0]);
    return v;
  });
  std::string range = hex(*first) + " (" + std::to_string(n) + " bytes)";
  if (!c) return "no instruction changed " + range + " since the start of history at count " + std::to_string(t_.history_begin()) + "\n";
  return "last write to " + range + ": " + cause(t_.guest(), c->by.count, c->by.eip, c->by.cs) + "\n  before: " + bytes_text(c->was) +
         "\n  after:  " + bytes_text(c->became) + "\n";
}

std::string commands::last_register(std::string_view name) {
  std::optional<reg> r;
  // Registers without a machine side, such as x87 ones, cannot be watched, so their names get the
  // usage line too.
  for (auto& info : registers())
    if (info.machine && name == info.name) r = info.machine;
  if (!r) return "usage: monitor last-reg REGISTER (eax, esp, eflags, cs, cr3, ... as gdb names them)\n";
  // The watch works on strings, so the register is carried as decimal text and turned back into a
  // number for the reply: 255 travels as "255".
  auto c = last_change(t_, [r](machine& m) { return std::to_string(m.read(*r)); });
  if (!c) return std::string(name) + " has not changed since the start of history at count " + std::to_string(t_.history_begin()) + "\n";
  return "last change of " + std::string(name) + ": " + cause(t_.guest(), c->by.count, c->by.eip, c->by.cs) + ": " + hex(uint32_t(std::stoul(c->was))) +
         " -> " + hex(uint32_t(std::stoul(c->became))) + "\n";
}

} // namespace tovrask::gdb
