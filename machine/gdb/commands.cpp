// The GDB remote commands the stub answers, each parsed from its packet and carried out on the target.
#include "gdb/commands.h"

#include <charconv>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "gdb/packet.h"
#include "gdb/registers.h"

namespace tovrask::gdb {

namespace {

// Parses one packet by its first character, calls the target, and returns a response holding the
// reply, monitor text to send before it and what to do afterwards. handle() is the entry and
// passes queries, v packets, memory and point requests to their own parsers. The stop kept in
// last_ and at_begin_ is shared: resuming and reversing update it, and stop_reply() turns it into
// text. Arguments that do not parse get an E reply, while an empty reply tells gdb that a packet
// is not supported.
constexpr char error_reply[] = "E01";
constexpr char no_memory[] = "E14"; // EFAULT, as gdb reads it

// The whole text must be hex digits: "10" gives 16, while "1g" fails because parsing ends before
// the last character. Eight digits at most keep the value within 32 bits.
std::optional<uint32_t> hex_number(std::string_view s) {
  if (s.empty() || s.size() > 8) return std::nullopt;
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// "ADDR,LENGTH" and what follows (after ':' or ','), when both are numbers.
struct range {
  uint32_t address, length;
  std::string_view rest;
};
// With ':' as rest_after, "1000,4:ab" gives address 0x1000, length 4 and rest "ab". Without that
// character the length runs to the end of the text, so anything trailing it makes hex_number
// refuse the whole range. The rest is a view into args and lives no longer than the packet.
std::optional<range> parse_range(std::string_view args, char rest_after) {
  size_t comma = args.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  size_t end = args.find(rest_after, comma + 1);
  auto a = hex_number(args.substr(0, comma));
  auto n = hex_number(args.substr(comma + 1, end == std::string_view::npos ? std::string_view::npos : end - comma - 1));
  if (!a || !n) return std::nullopt;
  return range{*a, *n, end == std::string_view::npos ? std::string_view{} : args.substr(end + 1)};
}

// Keeps the low byte only: an exit code of 256 is told as 00, and -1 as ff.
std::string hex2(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "%02x", v & 0xFF);
  return b;
}

std::string hex_address(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%x", v);
  return b;
}

response answer(std::string reply) { return response{{}, std::move(reply), response::action::answer, false}; }

} // namespace

// The order matters: a finished run has no stop to tell, and at the start of history last_ still
// holds an older stop, so both are tested before last_ is read. 05 and 02 are the signal numbers
// of SIGTRAP and SIGINT.
std::string commands::stop_reply() const {
  if (t_.finished()) return "W" + hex2(static_cast<unsigned>(t_.exit_code()));
  if (at_begin_) return "T05replaylog:begin;thread:01;";
  switch (last_.what) {
  case debug_stop::kind::interrupt: return "T02thread:01;";
  case debug_stop::kind::watch: {
    const char* what = last_.watch == watch_kind::write ? "watch" : last_.watch == watch_kind::read ? "rwatch" : "awatch";
    return "T05" + std::string(what) + ":" + hex_address(last_.address) + ";thread:01;";
  }
  default: return "T05thread:01;";
  }
}

// gdb finds a register by its offset in the dump, so one that cannot be read still takes its full
// width in 'x' digits: eight for 32 bits.
std::string commands::read_registers() const {
  std::string out;
  unsigned n = 0;
  for (auto& r : registers()) {
    if (auto b = t_.read_register(n)) out += to_hex(*b);
    else out.append(r.bits / 4, 'x');
    ++n;
  }
  return out;
}

// Registers the machine has are written; the rest of the dump (x87) is
// taken and dropped, as gdb sends back what it read. A dump is taken whole
// or not at all: one short of the general registers, or ending inside a
// register, changes nothing, and a value the machine refuses puts back the
// ones written before it.
std::string commands::write_registers(std::string_view hex) {
  std::string bytes;
  try {
    bytes = from_hex(hex);
  } catch (const protocol_error&) {
    return error_reply;
  }
  // Adds up whole registers until the dump is covered. With 32-bit registers, a dump of 6 bytes
  // takes covered to 4 and then 8, which is not 6, so it is refused; one longer than all the
  // registers leaves covered short and is refused too.
  size_t covered = 0;
  unsigned n = 0;
  for (auto& r : registers()) {
    if (covered >= bytes.size()) break;
    covered += r.bits / 8;
    ++n;
  }
  if (n < first_x87 || covered != bytes.size()) return error_reply;
  std::vector<std::pair<unsigned, std::string>> before;
  size_t at = 0;
  n = 0;
  for (auto& r : registers()) {
    size_t size = r.bits / 8;
    if (at >= bytes.size()) break;
    if (r.machine) {
      auto old = t_.read_register(n);
      if (!t_.write_register(n, bytes.substr(at, size))) {
        for (auto& [k, value] : before) t_.write_register(k, value);
        return error_reply;
      }
      before.emplace_back(n, *old);
    }
    // Moves on for skipped registers as well, so that the next one is cut from its own place in
    // the dump.
    at += size;
    ++n;
  }
  return "OK";
}

std::string commands::read_memory(std::string_view args) const {
  auto r = parse_range(args, '\0');
  if (!r || !r->rest.empty()) return error_reply;
  // Answered before the range check, where length - 1 would wrap around for zero.
  if (r->length == 0) return "";
  // Refuses a range that runs past the top of the address space: FFFFFFFF,2 has its last byte at
  // 0, below its start, while FFFFFFF0,10 ends exactly at FFFFFFFF and passes.
  if (r->address + (r->length - 1) < r->address) return no_memory;
  // Each byte takes two hex digits, so one reply carries at most (16384 - 4) / 2 = 8190 bytes. gdb
  // accepts a shorter answer than it asked for.
  uint32_t length = std::min<uint32_t>(r->length, (packet_size - 4) / 2);
  std::string bytes = t_.read_memory(r->address, length);
  return bytes.empty() ? no_memory : to_hex(bytes);
}

std::string commands::write_memory(std::string_view args, bool binary) {
  size_t colon = args.find(':');
  if (colon == std::string_view::npos) return error_reply;
  // Only the text before the first colon is parsed as a range, since binary data may hold commas
  // and colons of its own.
  auto r = parse_range(args.substr(0, colon), ':');
  if (!r) return error_reply;
  std::string bytes;
  if (binary) {
    bytes = std::string(args.substr(colon + 1)); // the codec has undone the escapes
  } else {
    try {
      bytes = from_hex(args.substr(colon + 1));
    } catch (const protocol_error&) {
      return error_reply;
    }
  }
  // The data must match the announced length exactly; a short or long packet writes nothing.
  if (bytes.size() != r->length) return error_reply;
  if (r->length && r->address + (r->length - 1) < r->address) return no_memory;
  return t_.write_memory(r->address, bytes) ? "OK" : no_memory;
}

// Z/z TYPE,ADDR,KIND: kind is a breakpoint's instruction length, a
// watchpoint's byte count.
std::string commands::point(std::string_view args, bool insert) {
  // The type digit is cast straight to point_kind below, so just 0 to 4 may pass. The empty reply
  // tells gdb that this type of point is not supported.
  if (args.size() < 2 || args[1] != ',' || args[0] < '0' || args[0] > '4') return "";
  // Whatever gdb appends after ';', such as a breakpoint's conditions, lands in rest and is not
  // used.
  auto r = parse_range(args.substr(2), ';');
  if (!r) return error_reply;
  auto kind = static_cast<point_kind>(args[0] - '0');
  // A breakpoint is kept by its address alone. Insert and remove put the same 1 in place of the
  // kind, so a removal names the same range as the insertion.
  uint32_t length = kind <= point_kind::hardware ? 1 : r->length;
  if (length == 0 || r->address + (length - 1) < r->address) return error_reply;
  bool ok = insert ? t_.insert(kind, r->address, length) : t_.remove(kind, r->address, length);
  return ok ? "OK" : error_reply;
}

// qXfer:features:read:ANNEX:OFFSET,LENGTH
std::string commands::features(std::string_view args) const {
  size_t colon = args.find(':');
  if (colon == std::string_view::npos || args.substr(0, colon) != "target.xml") return "E00";
  // Here the range's address is an offset into the XML, not a place in memory.
  auto r = parse_range(args.substr(colon + 1), '\0');
  if (!r) return error_reply;
  const std::string& xml = target_xml();
  if (r->address >= xml.size()) return "l";
  size_t n = std::min<size_t>({r->length, xml.size() - r->address, packet_size - 8});
  // 'm' says more follows, 'l' that this is the last piece. For 1000 bytes of XML, offset 200 and
  // length 1ff (512 and 511) leave 488 bytes, which reach the end and go out with 'l'.
  return (r->address + n >= xml.size() ? "l" : "m") + xml.substr(r->address, n);
}

response commands::resume(bool step) {
  // A finished run is not resumed again: gdb gets the same W reply. Otherwise stopped() must
  // record the new stop before stop_reply() reads it.
  if (!t_.finished()) stopped(t_.resume(step));
  response r = answer(stop_reply());
  r.ended = t_.finished();
  return r;
}

// bs and bc. A run that has ended is gone for gdb (it was told W).
response commands::reverse(bool step) {
  if (!t_.reversible()) return answer("");
  if (t_.finished()) return answer(stop_reply());
  auto s = t_.back(step);
  if (s) stopped(*s);
  // No stop from back() means the start of history was reached.
  at_begin_ = !s;
  return answer(stop_reply());
}

response commands::query(std::string_view p) {
  // PacketSize is in hex, as the protocol wants. The reverse features are offered only when the
  // target can go back, since gdb sends bs and bc on the strength of them.
  if (p.starts_with("qSupported"))
    return answer("PacketSize=" + hex_address(packet_size) + ";qXfer:features:read+;vContSupported+;QStartNoAckMode+" +
                  (t_.reversible() ? ";ReverseStep+;ReverseContinue+" : ""));
  if (p.starts_with("qXfer:features:read:")) return answer(features(p.substr(20)));
  if (p == "qAttached") return answer("1");
  if (p == "qC") return answer("QC1");
  if (p == "qfThreadInfo") return answer("m1");
  if (p == "qsThreadInfo") return answer("l");
  if (p == "qSymbol::") return answer("OK");
  if (p.starts_with("qRcmd,")) {
    std::string command;
    try {
      command = from_hex(p.substr(6));
    } catch (const protocol_error&) {
      return answer(error_reply);
    }
    // The history commands need the target and are tried first; for any other word history_monitor
    // returns nothing, and monitor() answers from the machine alone.
    std::string text = history_monitor(command).value_or("");
    if (text.empty()) text = monitor(t_.guest(), command);
    response r = answer("OK");
    // gdb prints 'O' packets as they come; a few hundred bytes each.
    for (size_t at = 0; at < text.size(); at += 512) r.console.push_back(text.substr(at, 512));
    return r;
  }
  return answer("");
}

response commands::v_packet(std::string_view p) {
  if (p == "vCont?") return answer("vCont;c;C;s;S");
  if (p.starts_with("vCont;")) {
    // One thread: the first action is the one that applies to it.
    char a = p.size() > 6 ? p[6] : '\0';
    // The signal number that C and S carry is dropped: the machine goes on as for c and s.
    if (a == 'c' || a == 'C') return resume(false);
    if (a == 's' || a == 'S') return resume(true);
    return answer(error_reply);
  }
  if (p.starts_with("vKill")) return response{{}, "OK", response::action::kill, false};
  return answer("");
}

response commands::handle(std::string_view p) {
  if (p.empty()) return answer("");
  std::string_view args = p.substr(1);
  switch (p[0]) {
  case '?': return answer(stop_reply());
  case 'g': return answer(read_registers());
  case 'G': return answer(write_registers(args));
  case 'p': {
    auto n = hex_number(args);
    if (!n || *n >= registers().size()) return answer(error_reply);
    auto b = t_.read_register(*n);
    // A known register that cannot be read is answered with 'x' digits, as in the full dump; only
    // a bad number is an error.
    return answer(b ? to_hex(*b) : std::string(registers()[*n].bits / 4, 'x'));
  }
  case 'P': {
    size_t eq = args.find('=');
    auto n = hex_number(args.substr(0, eq));
    // Without '=' the substr above took all of args; this test must come before eq + 1 is used,
    // which would wrap to 0.
    if (eq == std::string_view::npos || !n) return answer(error_reply);
    try {
      return answer(t_.write_register(*n, from_hex(args.substr(eq + 1))) ? "OK" : error_reply);
    } catch (const protocol_error&) {
      return answer(error_reply);
    }
  }
  case 'm': return answer(read_memory(args));
  case 'M': return answer(write_memory(args, false));
  case 'X': return answer(write_memory(args, true));
  case 'c': // an address to go on from is not supported; gdb never sends one
  case 'C': return args.empty() || p[0] == 'C' ? resume(false) : answer(error_reply);
  case 's':
  case 'S': return args.empty() || p[0] == 'S' ? resume(true) : answer(error_reply);
  case 'b': return args == "s" || args == "c" ? reverse(args == "s") : answer("");
  case 'Z': return answer(point(args, true));
  case 'z': return answer(point(args, false));
  // There is one thread, so whichever gdb selects is accepted.
  case 'H': return answer("OK");
  case 'T': return answer(args == "1" || args == "01" ? "OK" : error_reply);
  case 'k': return response{{}, "", response::action::kill, false};
  case 'D': return response{{}, "OK", response::action::detach, false};
  case 'q': return query(p);
  case 'Q': return answer(p == "QStartNoAckMode" ? "OK" : "");
  case 'v': return v_packet(p);
  default: return answer("");
  }
}

} // namespace tovrask::gdb
