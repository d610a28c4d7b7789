// Driving a QEMU run through the gdbstub: from the loader to the kernel's entry, then from breakpoint to breakpoint.
#include <algorithm>

#include "core/disasm.h"
#include "entry_state_reader.h"
#include "qemu_session.h"

namespace tovrask::qemu::session {

void run::follow() {
  const uint32_t entry = image_.entry();
  gdb_->insert_breakpoint(entry);
  gdb::stop_reply stop = gdb_->resume();
  for (;;) {
    if (stop.what != gdb::stop_reply::kind::signal) {
      finish_exit(stop.what == gdb::stop_reply::kind::exited ? "QEMU reported an exit"
                                                              : "QEMU reported termination");
      return;
    }
    auto regs = gdb_->registers();
    if (!entered_) {
      // GRUB's own code, or the hypervisor's before the guest's map, passes
      // the entry address too; only the jump into the kernel carries the
      // magic (and, for a guest, a CPL other than 0).
      if (is_entry(regs)) {
        enter(regs);
        continue;  // the entry itself may be a site
      }
      if (regs.eip == entry) ++record().loader_entry_hits;
      stop = regs.eip == entry ? step_over(entry) : gdb_->resume();
      continue;
    }
    if (test_main_ && regs.eip == *test_main_ && !out_.test_main) {
      // Its entry comes first, as in the machine; then whatever else its
      // first instruction is (a patched hypercall, spin or fault) at the same stop.
      test_main_called(regs);
      gdb_->remove_breakpoint(*test_main_);
      if (site_at(regs.eip) == site::none) {
        if (!resume_into(stop)) return;
        continue;
      }
    }
    switch (site_at(regs.eip)) {
      case site::spin:
        if (options_.guest) {
          stop = guest_spun(regs);
          break;
        }
        finish_spin(regs);
        return;
      case site::hypercall_return:
        guest_act(site::hypercall_return, regs);
        continue;  // the return address may be a site as well
      case site::hypercall:
      case site::handler:
      case site::ud2:
      case site::cli:
      case site::sti:
        guest_act(site_at(regs.eip), regs);
        stop = step_over(regs.eip);
        break;
      case site::store:
        stop = store_reached(regs);
        break;
      case site::privileged:
        privileged_reached(regs);
        stop = step_over(regs.eip);
        break;
      case site::magic:
        simulator_call(regs);
        stop = step_over(regs.eip);
        break;
      case site::panic:
        // Its first print is the panic message.
        in_panic_ = true;
        if (met_once_or_spun(regs, stop)) return;
        break;
      case site::double_fault:
        double_fault_entered(regs);
        if (met_once_or_spun(regs, stop)) return;
        break;
      case site::test_return:
        test_main_returned(regs);
        continue;  // the return address may be a site as well
      case site::none:
        if (awaiting_exit()) {
          auto next = resume_unless_halted();
          if (!next) return;
          stop = *next;
          break;
        }
        if (!resume_into(stop)) return;
        break;
    }
  }
}

// A hypervisor may end the guest's run by halting for good (cli; hlt)
// instead of through a device that ends QEMU: nothing would stop again
// before the time bound. Every halt_check it is interrupted and looked at;
// a stop of any other kind goes back to follow().
std::optional<gdb::stop_reply> run::resume_unless_halted() {
  const deadline limit = run_limit();
  gdb_->set_deadline(limit.min(deadline::after(halt_check)));
  try {
    gdb::stop_reply stop = gdb_->resume();
    gdb_->set_deadline(limit);
    return stop;
  } catch (const timed_out&) {
    gdb_->set_deadline(limit);
    if (limit.passed()) throw;
  }
  gdb_->interrupt();
  gdb::stop_reply stop = gdb_->wait_stop();
  if (stop.what != gdb::stop_reply::kind::signal) return stop;
  auto regs = gdb_->registers();
  if (!halted_for_good(regs)) return stop;
  finish_halted(regs);
  return std::nullopt;
}

// At CPL 0 with interrupts off, just past a hlt (Intel SDM vol. 2, HLT:
// only an NMI or a reset resumes it, and nothing here raises either).
bool run::halted_for_good(const gdb::i386_registers& regs) {
  constexpr uint32_t eflags_if = 0x200;
  constexpr char hlt = '\xF4';
  if ((regs.cs & 3) != 0 || (regs.eflags & eflags_if) || regs.eip == 0) return false;
  try {
    return gdb_->read_memory(regs.eip - 1, 1)[0] == hlt;
  } catch (const gdb_request_failed&) {
    return false;
  }
}

void run::enter(const gdb::i386_registers& regs) {
  entered_ = true;
  entry_time_ = steady::now();
  if (options_.guest) {
    record().entry = entry_registers(regs);
  } else {
    record().entry = read_entry_state(*gdb_, regs);
    record().screen_at_entry = bytes_of(gdb_->read_memory(vga_text_address, vga_text_bytes));
  }
  gdb_->remove_breakpoint(regs.eip);
  for (const auto& p : options_.patches) {
    gdb_->write_memory(p.address, std::string_view(reinterpret_cast<const char*>(p.bytes.data()), p.bytes.size()));
    add_patch_sites(sites_, p.address, p.bytes);  // a patched `int $0xde` or `jmp .` is the guest's as the image's own are
  }
  for (uint32_t a : sites_.magic) gdb_->insert_breakpoint(a);
  for (uint32_t a : sites_.spin) gdb_->insert_breakpoint(a);
  if (options_.guest)
    for (auto* list : {&sites_.hypercall, &sites_.ud2, &sites_.cli, &sites_.sti, &sites_.privileged})
      for (uint32_t a : *list) gdb_->insert_breakpoint(a);
  if (auto* chain = acts_.chain()) gdb_->insert_breakpoint(chain->sites().store);
  if (test_main_) gdb_->insert_breakpoint(*test_main_);
  if (panic_) gdb_->insert_breakpoint(*panic_);
  if (double_fault_) gdb_->insert_breakpoint(*double_fault_);
}

bool run::met_once_or_spun(const gdb::i386_registers& regs, gdb::stop_reply& stop) {
  if (spins_at(regs.eip)) {
    finish_spin(regs);
    return true;
  }
  gdb_->remove_breakpoint(regs.eip);
  return !resume_into(stop);
}

gdb::stop_reply run::step_over(uint32_t breakpoint) {
  // QEMU reports a breakpoint again when continued from it: take it out for
  // one instruction.
  gdb_->remove_breakpoint(breakpoint);
  gdb::stop_reply stop = gdb_->step();
  if (stop.what == gdb::stop_reply::kind::signal) gdb_->insert_breakpoint(breakpoint);
  return stop;
}

}  // namespace tovrask::qemu::session
