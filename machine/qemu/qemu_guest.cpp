// Guest mode on QEMU: the guest's own acts at its own addresses (hypercalls, handlers, ud2, cli/sti, a spin) and the run's end from them.
#include <cstdlib>

#include "core/hex.h"
#include "hv_end.h"
#include "qemu_session.h"

namespace tovrask::qemu::session {

namespace {
constexpr size_t no_event = static_cast<size_t>(-1);
constexpr uint32_t vector_ud = 6;
}  // namespace

void run::guest_act(site at, const gdb::i386_registers& regs) {
  switch (at) {
    case site::hypercall: return hypercall_made(regs);
    case site::handler: return handler_entered(regs);
    case site::ud2: return invalid_opcode_reached(regs);
    case site::cli:
    case site::sti: return interrupt_flag_set(regs, at == site::sti);
    default: return;
  }
}

// At the int 0xDE itself: EAX the operation, its arguments from [ESP] up.
// What the guest asks decides the end if the hypervisor never returns.
void run::hypercall_made(const gdb::i386_registers& regs) {
  const uint32_t op = regs.eax, esp = regs.esp;
  tovrask::hypercall_event e{op, {}, ""};
  auto ends = [&](tovrask::stop_reason reason, const std::string& detail, std::optional<uint32_t> status) {
    seen_end_ = tovrask::stop{reason, regs.eip, image_.symbols().nearest(regs.eip), detail, status, 0xDEu, {}};
  };
  if (op == hv_op_set_handler) {
    auto vector = peek32(esp), address = peek32(esp + 4), flags = peek32(esp + 8);
    if (!vector || !address || !flags) {
      ends(tovrask::stop_reason::bad_hypercall, "HV_OP_SET_HANDLER arguments at ESP " + hex(esp) + " cannot be read", std::nullopt);
      return;  // nothing recorded, as the machine records nothing
    }
    e.args = {*vector, *address, *flags};
    e.effect = "asked for vector " + std::to_string(*vector) + " at " + image_.symbols().nearest(*address);
    if (*vector < exception_vectors && !handlers_.count(*address)) {
      handlers_[*address] = *vector;
      gdb_->insert_breakpoint(*address);
    }
    seen_end_.reset();
  } else if (op == hv_op_exit) {
    auto status = peek32(esp);
    if (!status) {
      ends(tovrask::stop_reason::bad_hypercall, "HV_OP_EXIT status at ESP " + hex(esp) + " cannot be read", std::nullopt);
      return;
    }
    e.args = {*status};
    e.effect = "asked to end with status " + hex(*status);
    ends(tovrask::stop_reason::exit_hypercall, "exit hypercall with status " + hex(*status), *status);
  } else {
    e.effect = "unknown operation";
    ends(tovrask::stop_reason::bad_hypercall, "unknown hypercall operation " + std::to_string(op), std::nullopt);
  }
  size_t index = out_.trace.size() < tovrask::max_trace_events ? out_.trace.size() : no_event;
  push(regs.eip, std::move(e));
  // A guest whose hypercall comes back shows what it got back there.
  hypercall_return_ = awaited_return{regs.eip + 2, index, esp};
  gdb_->insert_breakpoint(regs.eip + 2);
}

void run::hypercall_returned(const gdb::i386_registers& regs) {
  awaited_return r = *hypercall_return_;
  hypercall_return_.reset();
  gdb_->remove_breakpoint(r.address);
  seen_end_.reset();  // the guest goes on
  if (r.event == no_event) return;
  auto& e = std::get<tovrask::hypercall_event>(out_.trace[r.event].detail);
  std::string esp = regs.esp == r.esp ? "ESP unchanged" : "ESP moved by " + std::to_string(int32_t(regs.esp - r.esp));
  e.effect += "; returned with EAX " + hex(regs.eax) + ", " + esp;
}

// At a registered handler's first instruction: the frame the hypervisor
// wrote on the guest's stack, and EAX as the handler gets it. The event
// stands at the faulting instruction the frame names.
void run::handler_entered(const gdb::i386_registers& regs) {
  std::vector<uint32_t> frame(4);  // address, error code, EIP, EFLAGS
  for (uint32_t i = 0; i < 4; ++i) frame[i] = peek32(regs.esp + 4 * i).value_or(0);
  push(frame[2], tovrask::delivery_event{handlers_.at(regs.eip), frame[2], regs.eip, regs.esp, frame, regs.eax});
}

// ud2 raises #UD: the run ends there unless the guest registered a handler
// for vector 6.
void run::invalid_opcode_reached(const gdb::i386_registers& regs) {
  for (auto& [address, vector] : handlers_)
    if (vector == vector_ud) return;
  seen_end_ = tovrask::stop{tovrask::stop_reason::guest_exception, regs.eip, image_.symbols().nearest(regs.eip),
                            "invalid opcode (#UD) with no handler registered for vector 6", std::nullopt, vector_ud, {}};
}

void run::interrupt_flag_set(const gdb::i386_registers& regs, bool on) {
  push(regs.eip, tovrask::emulated_event{on ? "sti" : "cli", on});
}

// The guest jumps to itself: it has stopped for good. The hypervisor sees
// it at its next timer tick and ends the run with its own line.
gdb::stop_reply run::guest_spun(const gdb::i386_registers& regs) {
  auto caller = caller_of_spin(regs);
  seen_end_ = stop_of(end_kind::spin, regs.eip, image_.symbols().nearest(regs.eip), "", caller);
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

bool run::guest_ended(std::optional<int> qemu_status) {
  const std::string com1 = read_file(tmp_ / "com1.txt");
  auto& hv = record().hypervisor.emplace(read_hypervisor_report(com1, qemu_status));
  spin_seen_by_hypervisor(hv);
  auto s = guest_stop(seen_end_, hv, reference_hypervisor_wrote(com1));
  if (!s) return false;
  record().end_kind = "hypervisor end";
  out_.end = *s;
  return true;
}

}  // namespace tovrask::qemu::session
