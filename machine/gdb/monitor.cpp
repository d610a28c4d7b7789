// gdb's `monitor` commands: what only this machine knows about the run so far.
#include <map>
#include <sstream>

#include "core/hex.h"
#include "gdb/commands.h"
#include "gdb/monitor_tables.h"
#include "guest/hypervisor.h"
#include "judge/guest_text.h"
#include "run/introspect.h"
#include "judge/report.h"
#include "judge/verdict.h"

namespace tovrask::gdb {

namespace {

// Answers a monitor command with text made from a machine it only reads, so asking does not move
// the run. monitor() matches the command's whole text and calls one function for each, some of
// them kept with the descriptor and page tables. The last four commands of this help are taken by
// commands::history_monitor before monitor() is called. Text that comes from the guest is escaped
// before it is returned.
constexpr char help[] = "monitor commands:\n"
                        "  log        the simulator log so far\n"
                        "  verdict    the verdict if the run were cut short here\n"
                        "  handlers   the handlers the guest registered with the reference hypervisor\n"
                        "  allocator  malloc_lmm's regions and free lists\n"
                        "  gdt        the GDT's descriptors, from GDTR\n"
                        "  idt        the IDT's present gates, from IDTR\n"
                        "  tss        the task state segment TR names\n"
                        "  pages      the page tables' mappings, from CR3 (when paging is on)\n"
                        "  screen     the text screen (host mode)\n"
                        "  icount     the instruction count now, and where the history starts\n"
                        "  goto N     the run as it stood after N instructions (then: maintenance flush register-cache)\n"
                        "  last-write ADDRESS [LENGTH]  the instruction that last wrote there: count, EIP, CPL, bytes\n"
                        "  last-reg REGISTER            the instruction that last changed it\n";

// gdb prints what the stub sends as it stands: guest text goes out escaped
// as the report shows it, or it would reach the terminal raw.
std::string log_text(const machine& m) {
  // An empty log gets a line of its own: empty text would make no console packets, and gdb would
  // print nothing.
  const auto& log = m.ended_now().log;
  return log.empty() ? "(the simulator log is empty)\n" : log_lines(log);
}

std::string verdict_text(const machine& m) {
  // A finished run is judged by its real result. One still going is judged by ended_now(), as if
  // it were cut short here, so that verdict can change when the run goes on.
  if (m.finished()) {
    judgement j = judge(m.result());
    return "the run is over: " + std::string(name_of(j.verdict)) + " (" + escaped(j.reason) + ")\n";
  }
  judgement j = judge(m.ended_now());
  return std::string(name_of(j.verdict)) + " (" + escaped(j.reason) + ")\n";
}

// A hypervisor kernel's guest: the handlers it asked for, at the
// SET_HANDLER hypercalls the machine saw it make.
std::string hosted_handlers_text(const machine& m, const guest_acts& acts) {
  if (acts.handlers().empty()) return "no handlers registered by the guest\n";
  // The acts pair an address with its vector; this map turns them round to list the handlers in
  // vector order.
  std::map<uint32_t, uint32_t> by_vector;
  for (auto& [address, vector] : acts.handlers()) by_vector.emplace(vector, address);
  std::ostringstream out;
  for (auto& [vector, address] : by_vector)
    out << "vector " << vector << " (" << exception_name(vector) << "): " << hex(address) << " "
        << escaped(m.guest_program().image.symbols().describe(address)) << ", as the guest asked\n";
  return out.str();
}

std::string handlers_text(const machine& m) {
  // Asked before the mode, so that a hosted hypervisor's guest is answered from its hypercalls
  // whatever mode the machine runs in. Only when neither this nor host mode applies is the
  // reference hypervisor's own table read.
  if (const guest_acts* acts = m.hosted_acts()) return hosted_handlers_text(m, *acts);
  if (m.config().mode == boot_mode::host) return "host mode: no hypervisor; the kernel's IDT is in memory (see `info registers` and `x`)\n";
  const auto& hs = m.reference_hypervisor().handlers();
  if (hs.empty()) return "no handlers registered\n";
  std::ostringstream out;
  for (auto& [vector, h] : hs)
    out << "vector " << vector << " (" << exception_name(vector) << "): " << hex(h.address) << " "
        << escaped(m.image().image.symbols().describe(h.address)) << ", flags " << hex(h.flags) << "\n";
  return out.str();
}

std::string allocator_text(const machine& m) {
  std::ostringstream out;
  // The lists lie in the guest's memory and may be damaged or not set up yet. An exception from
  // the walk becomes the answer's text instead of leaving the packet handler. The walk is done
  // before the first line is printed, so a failed one shows its reason and no partial list.
  try {
    auto regions = walk_lmm(m);
    if (regions.empty()) return "malloc_lmm has no regions\n";
    for (auto& r : regions) {
      // The priority is shown signed: a stored 0xFFFFFFFF prints as -1.
      out << "region at " << hex(r.record) << ": " << hex(r.min) << ".." << hex(r.max) << ", flags " << hex(r.flags)
          << ", priority " << static_cast<int32_t>(r.priority) << ", " << r.free << " bytes free\n";
      for (auto& b : r.nodes) out << "  free " << hex(b.address) << ", " << b.size << " bytes\n";
    }
  } catch (const std::exception& e) {
    out << "cannot walk malloc_lmm: " << e.what() << "\n";
  }
  return out.str();
}

} // namespace

// Trailing spaces are cut and the rest must match exactly: "gdt " works, while "gdt x" falls
// through to the unknown command reply.
std::string monitor(const machine& m, std::string_view command) {
  while (!command.empty() && command.back() == ' ') command.remove_suffix(1);
  if (command == "log") return log_text(m);
  if (command == "verdict") return verdict_text(m);
  if (command == "handlers") return handlers_text(m);
  if (command == "allocator") return allocator_text(m);
  if (command == "gdt") return gdt_text(m);
  if (command == "idt") return idt_text(m);
  if (command == "tss") return tss_text(m);
  if (command == "pages") return pages_text(m);
  if (command == "screen") return screen_text(m);
  // A bare `monitor` arrives as an empty command and gets the help.
  if (command.empty() || command == "help") return help;
  // The command is escaped too, as it is echoed to the user's terminal.
  return "unknown monitor command '" + escaped(command) + "'\n" + help;
}

} // namespace tovrask::gdb
