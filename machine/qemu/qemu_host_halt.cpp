// Host mode: a processor halted with interrupts off ends the run at once, as on the PC, seen in QEMU's `info registers`.
#include <cstdlib>

#include "qemu_session.h"

namespace tovrask::qemu::session {

namespace {
// The value after `name=` in QEMU's register dump, read as hex; none when absent.
std::optional<unsigned long> dumped(const std::string& dump, const std::string& name) {
  size_t at = dump.find(name + "=");
  if (at == std::string::npos) return std::nullopt;
  const char* digits = dump.c_str() + at + name.size() + 1;
  char* end = nullptr;
  unsigned long v = std::strtoul(digits, &end, 16);
  return end == digits ? std::nullopt : std::optional(v);
}
} // namespace

// QEMU's `info registers` tells HLT=1 while the processor waits in hlt; with
// IF clear only an NMI or a reset could wake it (Intel SDM vol. 2, HLT), and
// nothing on this PC raises either.
bool run::halted_without_interrupts() {
  constexpr unsigned long eflags_if = 0x200;
  try {
    qmp_->set_deadline(run_limit().min(deadline::after(grace)));
    nlohmann::json dump = qmp_->execute("human-monitor-command", {{"command-line", "info registers"}});
    qmp_->set_deadline(run_limit());
    if (!dump.is_string()) return false;
    auto halted = dumped(dump.get<std::string>(), "HLT");
    auto eflags = dumped(dump.get<std::string>(), " EFL");
    return halted == 1ul && eflags && !(*eflags & eflags_if);
  } catch (const qemu_error&) {
    return false; // QEMU going away, or slow to answer: the gdb stub tells the rest
  }
}

bool run::resume_into(gdb::stop_reply& stop) {
  if (options_.guest || !entered_) {
    stop = gdb_->resume();
    return true;
  }
  const deadline limit = run_limit();
  bool going = false;
  for (;;) {
    gdb_->set_deadline(limit.min(deadline::after(host_halt_check)));
    try {
      stop = going ? gdb_->wait_stop() : gdb_->resume();
      gdb_->set_deadline(limit);
      return true;
    } catch (const timed_out&) {
      gdb_->set_deadline(limit);
      if (limit.passed()) throw;
    }
    going = true;
    if (halted_without_interrupts()) break;
  }
  gdb_->interrupt();
  stop = gdb_->wait_stop();
  if (stop.what != gdb::stop_reply::kind::signal) return true;
  auto regs = gdb_->registers();
  mark_end();
  // The processor stands past the hlt; the PC names the hlt itself.
  uint32_t at = regs.eip - 1;
  out_.screen = bytes_of(gdb_->read_memory(vga_text_address, vga_text_bytes));
  if (auto failed = take_screendump()) record().end_detail = "no screendump: " + *failed;
  record().end_kind = to_string(end_kind::halted);
  out_.end = halted_stop(at, image_.symbols().describe(at));
  return false;
}

} // namespace tovrask::qemu::session
