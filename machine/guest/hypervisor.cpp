// Hypercalls, exception delivery and privileged-instruction emulation of the reference hypervisor.
#include "guest/hypervisor.h"

#include <array>

#include "core/hex.h"
#include "guest/privileged_text.h"

namespace tovrask {

namespace {
// Answers each trap out of the guest, either a hypercall or an exception. A hypercall takes its
// operation from EAX and its arguments from the guest's stack. An exception is emulated, ends the
// run, or is delivered by building a frame on the guest's stack and pointing EIP at the handler.
// Delivery looks handlers up in the map that the set-handler hypercall fills, so a guest must
// register one before it faults. The chosen hv_fault bends single steps along these paths.
constexpr uint32_t PF_PRESENT = 0x1, PF_WRITE = 0x2, PF_USER = 0x4; // Intel SDM vol. 3, 4.7: page-fault error code
constexpr uint32_t clobber = 0xDEADBEEF;
constexpr uint32_t vector_count = 32; // handlers are for exception vectors only
// The bare-metal hypervisor's own text for the instruction (guest/privileged_text.h),
// so that both say the same; the disassembler's where that list lacks it.
std::string privileged_text(guest_context& guest, uint32_t eip, const std::string& decoded) {
  // An x86 instruction is at most 15 bytes long.
  uint8_t bytes[15];
  uint32_t readable = 0;
  // Stops at the first byte the guest cannot read, so an instruction near the end of a mapped page
  // is described from its readable part. The body advances `readable` before the next read uses it
  // as the offset.
  for (auto b = guest.memory().read8(eip); b && readable < sizeof bytes; b = guest.memory().read8(eip + readable)) bytes[readable++] = *b;
  char text[64];
  return privileged::describe(bytes, readable, text, sizeof text, nullptr) ? std::string(text) : decoded;
}
} // namespace

std::string exception_name(uint32_t v) {
  static constexpr std::array<const char*, 21> names{
      "divide error (#DE)", "debug exception (#DB)", "NMI", "breakpoint (#BP)", "overflow (#OF)",
      "bound range exceeded (#BR)", "invalid opcode (#UD)", "device not available (#NM)", "double fault (#DF)",
      "coprocessor segment overrun", "invalid TSS (#TS)", "segment not present (#NP)", "stack fault (#SS)",
      "general protection (#GP)", "page fault (#PF)", "reserved vector 15", "x87 floating-point error (#MF)",
      "alignment check (#AC)", "machine check (#MC)", "SIMD floating-point exception (#XM)", "virtualisation exception (#VE)"};
  // Vectors 0 to 20 have names; 21 gives "exception 21", and 32 and above count as software
  // interrupts.
  if (v < names.size()) return names[v];
  if (v < vector_count) return "exception " + std::to_string(v);
  return "software interrupt " + hex(v);
}

// The vector is ignored: whatever arrives here is taken as a hypercall.
void hypervisor::trap(uint32_t, guest_context& guest) {
  uint32_t op = guest.get(reg::eax);
  uint32_t esp = guest.get(reg::esp);
  switch (op) {
  case op_set_handler: set_handler(guest, esp); return;
  case op_exit: exit(guest, esp); return;
  default:
    guest.record(hypercall_event{op, {}, "unknown operation: guest ended"});
    guest.end(stop{stop_reason::bad_hypercall, 0, {}, "unknown hypercall operation " + std::to_string(op), {}, trap_vector, {}});
  }
}

void hypervisor::set_handler(guest_context& guest, uint32_t esp) {
  // The arguments lie at ESP, ESP+4 and ESP+8. If one of them is unreadable the guest ends before
  // EAX or the handler map is touched.
  auto vector = guest.memory().read32(esp), address = guest.memory().read32(esp + 4), flags = guest.memory().read32(esp + 8);
  if (!vector || !address || !flags) {
    guest.end(stop{stop_reason::bad_hypercall, 0, {}, "HV_OP_SET_HANDLER arguments at ESP " + hex(esp) + " cannot be read", {}, trap_vector, {}});
    return;
  }
  hypercall_event e{op_set_handler, {*vector, *address, *flags}, ""};
  e.esp = esp;
  guest.set(reg::eax, 0);
  // Tested before the vector range, so under this fault even vector 40 returns 0 instead of being
  // refused.
  if (fault_ == hv_fault::set_handler_ignored) {
    e.effect = "returned without registering (hv-fault set-handler-ignored)";
  } else if (*vector >= vector_count) {
    guest.set(reg::eax, 0xFFFFFFFF);
    e.effect = "refused: not an exception vector";
  } else {
    // Registering a vector again replaces its earlier handler. The address is stored unchecked.
    handlers_[*vector] = handler{*address, *flags};
    e.effect = "handler for vector " + std::to_string(*vector) + " at " + guest.describe(*address);
  }
  if (fault_ == hv_fault::set_handler_moves_esp) {
    guest.set(reg::esp, esp + 4);
    e.effect += "; ESP moved by +4 (hv-fault set-handler-moves-esp)";
  }
  // Read back from the guest after all changes, so the trace shows what the guest will see:
  // esp_moved is 4 under set-handler-moves-esp and 0 otherwise.
  e.returned_eax = guest.get(reg::eax);
  e.esp_moved = static_cast<int32_t>(guest.get(reg::esp) - esp);
  guest.record(e);
}

void hypervisor::exit(guest_context& guest, uint32_t esp) {
  auto status = guest.memory().read32(esp);
  if (!status) {
    guest.end(stop{stop_reason::bad_hypercall, 0, {}, "HV_OP_EXIT status at ESP " + hex(esp) + " cannot be read", {}, trap_vector, {}});
    return;
  }
  // Only the reported value is replaced; the recorded argument keeps what the guest passed. With
  // exit-status-lost, a status of 0xBAD is traced as the argument but the stop carries 0.
  uint32_t reported = fault_ == hv_fault::exit_status_lost ? 0 : *status;
  // The run is not ended here, so the guest goes on after its hypercall with EAX 0.
  if (fault_ == hv_fault::exit_returns) {
    guest.set(reg::eax, 0);
    guest.record(hypercall_event{op_exit, {*status}, "returned to the guest (hv-fault exit-returns)", 0u, 0});
    return;
  }
  guest.record(hypercall_event{op_exit, {*status}, "guest ended with status " + hex(reported)});
  guest.end(stop{stop_reason::exit_hypercall, 0, {}, "exit hypercall with status " + hex(reported), reported, {}, {}});
}

void hypervisor::exception(uint32_t vector, guest_context& guest) {
  // Vectors 13 and 14 need the faulting instruction examined first; the others are delivered with
  // address and error code 0.
  if (vector == 13) return general_protection(guest);
  if (vector == page_fault) return page_fault_at(guest);
  deliver(guest, vector, 0, 0);
}

// At CPL 3 with IOPL 0, cli and sti raise #GP; the hypervisor carries them
// out on the guest's virtual interrupt flag and steps over them.
void hypervisor::general_protection(guest_context& guest) {
  uint32_t eip = guest.get(reg::eip);
  auto i = guest.instruction_at(eip);
  if (i && (i->kind == insn_kind::cli || i->kind == insn_kind::sti)) {
    interrupts_on_ = i->kind == insn_kind::sti;
    guest.record(emulated_event{i->text, interrupts_on_});
    // EIP still points at the cli or sti, which would fault again if it were not stepped over. The
    // event is recorded first because a record belongs to the current EIP.
    guest.set(reg::eip, eip + i->size);
    return;
  }
  // These end the run even when the guest has a handler for vector 13.
  if (i && (i->kind == insn_kind::hlt || i->kind == insn_kind::privileged)) {
    guest.end(stop{stop_reason::privileged_instruction, 0, {}, "privileged instruction `" + privileged_text(guest, eip, i->text) + "' is not emulated", {}, 13, {}});
    return;
  }
  // Also reached when the instruction could not be read or decoded.
  deliver(guest, 13, 0, 0);
}

uint32_t hypervisor::page_fault_error_code(guest_context& guest) {
  auto i = guest.instruction_at(guest.get(reg::eip));
  // Worked out from the guest's state: a byte readable at CR2 sets the present bit, and a decoded
  // instruction that writes memory sets the write bit. A store to the read-only fault page gives 4
  // | 1 | 2 = 7; a load from an unmapped address gives 4.
  return PF_USER | (guest.memory().read8(guest.get(reg::cr2)) ? PF_PRESENT : 0) | (i && i->writes_memory ? PF_WRITE : 0);
}

void hypervisor::page_fault_at(guest_context& guest) {
  uint32_t address = guest.get(reg::cr2);
  uint32_t eip = guest.get(reg::eip);
  auto i = guest.instruction_at(eip);
  uint32_t error = page_fault_error_code(guest);
  if (fault_ == hv_fault::fault_ends_guest) {
    guest.record(hv_fault_event{"page fault at " + hex(address) + " ends the guest (hv-fault fault-ends-guest)"});
    guest.end(stop{stop_reason::guest_exception, 0, {}, "page fault (#PF) at " + hex(address) + " ended the guest instead of reaching a handler", {}, page_fault, {}});
    return;
  }
  // Skipping needs the instruction's length, so an undecodable one falls through to normal
  // delivery.
  if (fault_ == hv_fault::store_skipped && i) {
    guest.record(hv_fault_event{"store to " + hex(address) + " skipped without delivery (hv-fault store-skipped)", true});
    guest.set(reg::eip, eip + i->size);
    return;
  }
  deliver(guest, page_fault, address, error);
}

// The frame on the guest's own stack, from the handler's [ESP] up: the
// faulting address (CR2 for a page fault, else 0), the error code (0 where the
// exception has none), the EIP of the faulting instruction, EFLAGS.
bool hypervisor::deliver(guest_context& guest, uint32_t vector, uint32_t address, uint32_t error_code) {
  uint32_t eip = guest.get(reg::eip);
  auto h = handlers_.find(vector);
  // Checked before anything is written, so the guest's stack and registers are unchanged when the
  // run ends.
  if (h == handlers_.end()) {
    std::string at = vector == page_fault ? " at " + hex(address) : "";
    unhandled(guest, vector, exception_name(vector) + at + " with no handler registered for vector " + std::to_string(vector));
    return false;
  }
  std::vector<uint32_t> frame{address, error_code, eip, guest.get(reg::eflags)};
  // For a store to 0x37373737 the handler then finds 7 at [ESP] and the address one word higher.
  if (fault_ == hv_fault::error_code_at_top) std::swap(frame[0], frame[1]);
  if (fault_ == hv_fault::frame_eip_wrong) frame[2] = 0;
  // Four words take 16 bytes: an ESP of 0x9000 becomes 0x8FF0.
  uint32_t esp = guest.get(reg::esp) - frame_words * 4;
  // Written as the guest itself could write. If a word fails, those before it stay written, but
  // ESP and EIP have not moved, so the stop names the faulting instruction.
  for (uint32_t n = 0; n < frame_words; ++n)
    if (!guest.memory().write32(esp + 4 * n, frame[n])) {
      guest.end(stop{stop_reason::triple_fault, 0, {}, "the " + exception_name(vector) + " frame cannot be written at " + hex(esp) +
                 ": the guest stack is not writable", {}, vector, {}});
      return false;
    }
  uint32_t handler_eax = fault_ == hv_fault::eax_clobbered ? 0 : guest.get(reg::eax);
  // Must precede the register changes below, because the event is placed at the current EIP. That
  // is why handler_eax is worked out ahead of the actual overwrite.
  guest.record(delivery_event{vector, eip, h->second.address, esp, frame, handler_eax, guest.describe(h->second.address)});
  guest.set(reg::esp, esp);
  guest.set(reg::eip, h->second.address);
  if (fault_ == hv_fault::eax_clobbered) guest.set(reg::eax, 0);
  // EAX is left out because it has a fault of its own, and ESP because it must point at the frame.
  if (fault_ == hv_fault::registers_clobbered)
    for (reg r : {reg::ebx, reg::ecx, reg::edx, reg::esi, reg::edi, reg::ebp}) guest.set(r, clobber);
  return true;
}

void hypervisor::unhandled(guest_context& guest, uint32_t vector, const std::string& what) {
  guest.end(stop{stop_reason::guest_exception, 0, {}, what, {}, vector, {}});
}

} // namespace tovrask
