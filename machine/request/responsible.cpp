// The hypervisor's instruction behind a departure: the run again on the PC with every instruction seen, and the store that put the value where the guest met it.
#include "request/responsible.h"

#include <array>
#include <filesystem>
#include <unordered_map>
#include <vector>

#include "core/hex.h"
#include "coverage/line_table.h"
#include "request/hypervisor_boot.h"
#include "request/hosted_run.h"
#include "run/change_watch.h"

namespace tovrask::request {

namespace {

// A search's hook, which cannot stop the machine itself, asks for the stop
// it has found, as a debugger's user would.
class search_port final : public debug_port {
public:
  bool interrupt_requested() override { return found; }
  bool found = false;
};

// The run made again from its inputs, stopped at the image's entry point.
struct replay {
  const hosted_setup& setup;
  search_port port;
  std::optional<machine> m;
  explicit replay(const hosted_setup& s) : setup(s) {
    m.emplace(setup.hypervisor, setup.config);
    m->attach(port);
  }
  // On to the end, to `count`, or to where a hook found what it looked
  // for, whatever the hooks are told on the way.
  void run_to(std::optional<uint64_t> count) {
    for (;;) {
      debug_stop s = count ? m->resume_to(*count) : m->resume(false);
      if (s.what == debug_stop::kind::ended || s.what == debug_stop::kind::reached || s.what == debug_stop::kind::interrupt) return;
    }
  }
  // On to the guest at the store, unwatched: what the hypervisor did before
  // it (most of a run, its own start) is not what the guest met wrong
  // after it, and watching every instruction is slow. False when the run
  // ended first.
  bool to_store(uint32_t store_eip) {
    m->insert_breakpoint_when_mapped(store_eip);
    bool reached = true;
    while (reached && !((m->read(reg::cs) & 3) == 3 && m->read(reg::eip) == store_eip))
      reached = m->resume(false).what != debug_stop::kind::ended;
    m->remove_breakpoint(store_eip);
    return reached;
  }
};

bool at_cpl3(const machine& m) { return (m.read(reg::cs) & 3) == 3; }

// The hypervisor's last change of the word at `address` before the
// instruction count `before` (none: before the guest's handler entry), the
// word's physical bytes seen before every instruction as `monitor
// last-write` sees them; from the guest's entry on, where the hypervisor's
// paging is on. A store of the value the word held already changes nothing
// and names nothing.
std::optional<change_watch::instruction> store_to(replay& r, uint32_t store_eip, uint32_t address, std::optional<uint32_t> physical,
                                                  std::optional<uint64_t> before, uint32_t handler) {
  machine& m = *r.m;
  if (!r.to_store(store_eip)) return std::nullopt;
  if (!physical) physical = m.physical_of(address);
  if (!physical || !m.physical().contains(*physical, 4)) return std::nullopt;
  const uint32_t at = *physical;
  change_watch w([at](machine& mm) {
    auto b = mm.physical().bytes(at, 4);
    return std::string(b.begin(), b.end());
  });
  bool done = false;
  m.watch_instructions([&](uint32_t eip) {
    if (done) return;
    done = r.port.found = !before && eip == handler && at_cpl3(m);
    w.saw(m, eip);
  });
  r.run_to(before);
  if (before) w.saw(m, m.read(reg::eip)); // the instruction just before may have changed it
  m.watch_instructions({});
  return w.last() ? std::optional(w.last()->by) : std::nullopt;
}

std::optional<reg> register_named(const std::string& name) {
  static constexpr std::array<std::pair<const char*, reg>, 7> names{
      {{"EAX", reg::eax}, {"EBX", reg::ebx}, {"ECX", reg::ecx}, {"EDX", reg::edx}, {"ESI", reg::esi}, {"EDI", reg::edi}, {"EBP", reg::ebp}}};
  for (auto& [n, r] : names)
    if (name == n) return r;
  return std::nullopt;
}

// Where an instruction that loads `r` from the stack took it, from ESP
// before it: popa (Intel SDM vol. 2, POPA: EDI first, ESP's slot skipped,
// EAX last), pop r32, iret's EIP.
std::optional<uint32_t> stack_source(const std::string& code, std::optional<reg> r, uint32_t esp) {
  if (code.empty()) return std::nullopt;
  const auto op = static_cast<uint8_t>(code[0]);
  if (!r) return op == 0xCF ? std::optional<uint32_t>(esp) : std::nullopt; // iret: EIP at [ESP]
  static constexpr std::array<reg, 8> popa_order{reg::edi, reg::esi, reg::ebp, reg::esp, reg::ebx, reg::edx, reg::ecx, reg::eax};
  static constexpr std::array<reg, 8> pop_order{reg::eax, reg::ecx, reg::edx, reg::ebx, reg::esp, reg::ebp, reg::esi, reg::edi};
  if (op == 0x61)
    for (uint32_t n = 0; n < popa_order.size(); ++n)
      if (popa_order[n] == *r) return esp + 4 * n;
  if (op >= 0x58 && op < 0x60 && pop_order[op - 0x58] == *r) return esp;
  return std::nullopt;
}

struct loaded {
  change_watch::instruction by;
  std::string code;               // its first byte, read as it ran
  std::optional<uint32_t> source = {}; // where on the stack it took the value from, physical
};

// The load's stack word through the paging it ran with (now, or the next
// instruction's: a pop or an iret to the same address space).
void find_source(machine& m, loaded& l, std::optional<reg> which) {
  if (auto at = stack_source(l.code, which, l.by.esp)) l.source = m.physical_of(*at);
}

// The hypervisor's last instruction to change `r` before the handler's
// entry, or its last load of `r` from the stack after that (a value loaded
// as it was changes nothing).
std::optional<loaded> register_changed(replay& r, reg which, uint32_t store_eip, uint32_t handler) {
  machine& m = *r.m;
  if (!r.to_store(store_eip)) return std::nullopt;
  change_watch w([which](machine& mm) { return std::to_string(mm.read(which)); });
  bool done = false;
  std::optional<loaded> changed, load;
  std::unordered_map<uint32_t, std::string> code; // the hypervisor's code does not change
  m.watch_instructions([&](uint32_t eip) {
    if (done) return;
    w.saw(m, eip);
    if (w.last() && (!changed || changed->by.count != w.last()->by.count)) {
      changed = loaded{w.last()->by, m.read_memory(w.last()->by.eip, 1)};
      find_source(m, *changed, which);
    }
    done = r.port.found = eip == handler && at_cpl3(m);
    if (done || at_cpl3(m)) return;
    auto [at, fresh] = code.try_emplace(eip);
    if (fresh) at->second = m.read_memory(eip, 1);
    if (stack_source(at->second, which, 0)) {
      load = loaded{{m.instructions_before(eip), eip, m.read(reg::cs), m.read(reg::esp)}, at->second};
      find_source(m, *load, which);
    }
  });
  r.run_to(std::nullopt);
  m.watch_instructions({});
  if (!done) return std::nullopt;
  std::optional<loaded> found = load && (!changed || load->by.count >= changed->by.count) ? load : changed;
  if (!found || (found->by.cs & 3) != 0) return std::nullopt;
  return found;
}

// The hypervisor's return to the guest at an instruction other than the
// store, after the guest was at the store.
std::optional<loaded> return_past(replay& r, uint32_t store_eip) {
  if (!r.to_store(store_eip)) return std::nullopt;
  bool at_store = false, done = false;
  std::optional<loaded> before, found;
  r.m->watch_instructions([&](uint32_t eip) {
    if (done) return;
    const bool guest = at_cpl3(*r.m);
    if (guest && eip == store_eip) at_store = true;
    else if (guest && at_store && before && (before->by.cs & 3) == 0) {
      found = before;
      found->code = r.m->read_memory(found->by.eip, 1);
      find_source(*r.m, *found, std::nullopt);
      done = r.port.found = true;
      return;
    }
    before = loaded{{r.m->instructions_before(eip), eip, r.m->read(reg::cs), r.m->read(reg::esp)}, ""};
  });
  r.run_to(std::nullopt);
  r.m->watch_instructions({});
  return found;
}

// The searches find only the hypervisor's own instructions (CPL 0).
responsible_instruction named(const program& hv, const change_watch::instruction& i) {
  return {i.eip, as_source_spells(hv.image.symbols().describe(i.eip)), "", i.count, ""};
}

// The hypervisor read once (a program's sweep of its code is most of the
// cost of a machine) for every replay.
std::optional<responsible_instruction> search(const hosted_setup& setup, const culprit_search& c) {
  replay r(setup);
  if (c.what == culprit_search::kind::frame_word) {
    auto s = store_to(r, c.store_eip, c.address, std::nullopt, std::nullopt, c.handler);
    return s && (s->cs & 3) == 0 ? std::optional(named(r.setup.hypervisor, *s)) : std::nullopt;
  }
  std::optional<loaded> carrier;
  std::optional<reg> which;
  switch (c.what) {
  case culprit_search::kind::frame_word: return std::nullopt;
  case culprit_search::kind::register_at_handler:
    which = register_named(c.register_name);
    if (!which) return std::nullopt;
    carrier = register_changed(r, *which, c.store_eip, c.handler);
    break;
  case culprit_search::kind::return_past_store: carrier = return_past(r, c.store_eip); break;
  }
  if (!carrier) return std::nullopt;
  const program& hv = r.setup.hypervisor;
  responsible_instruction carried = named(hv, carrier->by);
  if (!carrier->source) return carried;
  replay again(setup);
  auto s = store_to(again, c.store_eip, 0, carrier->source, carrier->by.count, 0);
  if (!s || (s->cs & 3) != 0) return carried;
  responsible_instruction by = named(hv, *s);
  by.carried_by = hex8(carried.eip) + " " + carried.where;
  return by;
}

// A source path as the directory the tool runs in reaches the same file
// (hypervisor/exceptions.cpp from the source tree), whole otherwise.
std::string shown_path(const std::string& path) {
  std::error_code e;
  std::filesystem::path whole(path), tail;
  std::vector<std::filesystem::path> parts(whole.begin(), whole.end());
  for (size_t n = parts.size(); n-- > 1;) {
    tail = tail.empty() ? parts[n] : parts[n] / tail;
    if (std::filesystem::equivalent(tail, whole, e) && !e) return tail.string();
    e.clear();
  }
  return path;
}

// The file and line, where the hypervisor has a line table that can be read.
std::string source_of(const options& o, uint32_t eip) {
  try {
    auto table = coverage::line_table::read(hypervisor_of(o));
    if (auto* at = table.at(eip)) return shown_path(table.files()[at->file]) + ":" + std::to_string(at->line);
  } catch (const coverage::coverage_error&) {
  }
  return "";
}

} // namespace

void name_responsible(const options& o, const program& guest, judgement& j) {
  if (!is_hosted(o) || j.verdict == verdict::pass) return;
  std::optional<hosted_setup> made;
  for (auto& f : j.diagnosis)
    if (!f.note && f.search) {
      if (!made) made.emplace(hosted_setup_of(o, guest));
      f.responsible = search(*made, *f.search);
      if (f.responsible) f.responsible->source = source_of(o, f.responsible->eip);
    }
}

} // namespace tovrask::request
