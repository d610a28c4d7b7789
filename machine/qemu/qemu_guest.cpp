// Guest mode on QEMU: the guest's own acts at its own addresses (hypercalls, handlers, ud2, cli/sti, a spin) told to the watcher, and the run's end from them.
#include <cstdlib>

#include "core/disasm.h"
#include "core/hex.h"
#include "judge/hv_end.h"
#include "qemu_session.h"

namespace tovrask::qemu::session {

void run::guest_act(site at, const gdb::i386_registers& regs) {
  auto r = acts_registers(regs);
  switch (at) {
    case site::hypercall: acts_.hypercall_made(r); break;
    case site::hypercall_return: acts_.hypercall_returned(r); break;
    case site::handler: acts_.handler_entered(r); break;
    case site::ud2: acts_.invalid_opcode_reached(r); break;
    case site::cli:
    case site::sti: acts_.interrupt_flag_set(r, at == site::sti); break;
    default: return;
  }
  note_settled();
}

void run::note_settled() {
  const bool settled = acts_.verdict_settled(out_.test_result.has_value());
  if (settled == settled_until_.has_value()) return;
  if (settled) settled_until_ = deadline::after(settled_grace + settled_grace_per_guest_time * (steady::now() - entry_time_));
  else settled_until_.reset();
  gdb_->set_deadline(run_limit());
}

// The hypervisor had its grace and did not end the run: the guest's acts
// give the end, held against whatever it wrote.
void run::finish_settled() {
  mark_end();
  record().end_detail = "the hypervisor did not end the run within its grace after the guest's end";
  // QEMU may have ended just now: its exit status carries the debug-exit code.
  auto exit = qemu_->wait_until(deadline::after(std::chrono::milliseconds(0)));
  if (guest_ended(exit && !exit->signalled ? std::optional<int>(exit->code) : std::nullopt)) return;
  end(end_kind::timeout, 0, std::nullopt, false);
}

// The guest jumps to itself: it has stopped for good. The hypervisor sees
// it at its next timer tick and ends the run with its own line.
gdb::stop_reply run::guest_spun(const gdb::i386_registers& regs) {
  auto caller = caller_of_spin(regs);
  if (!acts_.exited()) seen_end_ = stop_of(end_kind::spin, regs.eip, image_.symbols().nearest(regs.eip), "", caller);
  note_settled();
  gdb_->remove_breakpoint(regs.eip);
  return gdb_->resume();
}

// The hypervisor's timer tick can come at the very boundary where the guest
// arrives at its jmp ., before the breakpoint there is taken (QEMU takes a
// pending interrupt before it runs the block): the spin is then the guest's
// own when the hypervisor names one of the guest's spin sites. Who called a
// function that is nothing but the spin is then not known.
void run::spin_seen_by_hypervisor(const tovrask::hypervisor_report& hv) {
  const std::string head = "spin at 0x";
  if (seen_end_ || hv.end_kind != "spin" || hv.end_text.rfind(head, 0) != 0) return;
  char* end = nullptr;
  unsigned long at = std::strtoul(hv.end_text.c_str() + head.size(), &end, 16);
  if (*end != '\0' || at > 0xFFFFFFFFul || !listed(sites_.spin, static_cast<uint32_t>(at))) return;
  auto eip = static_cast<uint32_t>(at);
  seen_end_ = stop_of(end_kind::spin, eip, image_.symbols().nearest(eip), "", std::nullopt);
  record().end_detail = "the hypervisor's tick came before the breakpoint at the guest's spin";
}

// One instruction from the store: where it faulted, the processor went to
// the hypervisor's own gate, which found the error code on top of the stack
// it switched to. The store writes [EAX]: EAX is the fault's address.
gdb::stop_reply run::store_reached(const gdb::i386_registers& regs) {
  constexpr uint32_t store_length = 2;  // mov %eax, (%eax)
  gdb::stop_reply stop = step_over(regs.eip);
  if (stop.what != gdb::stop_reply::kind::signal) return stop;
  auto after = gdb_->registers();
  if (after.eip == regs.eip + store_length && after.cs == regs.cs) return stop;  // it did not fault
  if ((after.cs & 3) == (regs.cs & 3)) return stop;                             // not a trap to the hypervisor
  if (auto error = peek32(after.esp)) acts_.store_faulted({regs.eax, *error, regs.eip, regs.eflags, regs.eax, regs.cs, general_of(regs)});
  return stop;
}

void run::privileged_reached(const gdb::i386_registers& regs) {
  std::string bytes;
  try {
    bytes = gdb_->read_memory(regs.eip, 15);
  } catch (const gdb_request_failed&) {
    return;
  }
  if (auto i = tovrask::disassembler::shared().decode({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, regs.eip))
    acts_.privileged_reached(acts_registers(regs), i->text);
}

bool run::guest_ended(std::optional<int> qemu_status) {
  const std::string com1 = com1_->text();
  auto& hv = record().hypervisor.emplace(read_hypervisor_report(com1, qemu_status));
  hv.serial_bytes_dropped = com1_->dropped();
  spin_seen_by_hypervisor(hv);
  auto s = guest_stop(seen_end_, hv, reference_hypervisor_wrote(com1));
  if (!s) return false;
  record().end_kind = "hypervisor end";
  out_.end = *s;
  place_privileged(out_.end, acts_.privileged());
  return true;
}

}  // namespace tovrask::qemu::session
