// The one dispatcher every trap entry reaches, and what the hypervisor does with each exception of the guest.
#include "cpu.h"
#include "devices.h"
#include "end_run.h"
#include "guest.h"
#include "hv_fault.h"
#include "insn.h"
#include "output/string_format.h"

namespace hv {

namespace {
constexpr uint32_t clobber = 0xDEADBEEF;
constexpr uint32_t gp_error_idt = 0x2; // Intel SDM vol. 3, 6.13: the selector names an IDT gate

bool from_guest(const trap_frame& f) { return (f.cs & 3) == 3; }

// At CPL 3 with IOPL 0, cli and sti raise #GP: they are carried out on the
// guest's virtual interrupt flag and stepped over. An int n whose gate the
// guest may not use raises #GP too, and is taken as that software interrupt.
void general_protection(trap_frame& f) {
  insn i = decode_at(f.eip);
  if (i.kind == insn_kind::cli || i.kind == insn_kind::sti) {
    guest.interrupts_on = i.kind == insn_kind::sti;
    f.eip += i.size;
    return;
  }
  if (i.kind == insn_kind::privileged) end_run(end_kind::privileged_instruction, "privileged instruction `%s' is not emulated", i.text);
  if (i.kind == insn_kind::software_interrupt && (f.error_code & gp_error_idt) && i.size) {
    f.eip += i.size;
    return deliver(f, f.error_code >> 3, 0, 0);
  }
  deliver(f, vector_gp, 0, 0);
}

void page_fault(trap_frame& f) {
  uint32_t address = cpu::read_cr2();
  if (wrong(hv_fault::fault_ends_guest))
    end_run(end_kind::guest_exception, "page fault (#PF) at 0x%x ended the guest instead of reaching a handler", address);
  if (wrong(hv_fault::store_skipped)) {
    insn i = decode_at(f.eip);
    if (i.size) {
      f.eip += i.size;
      return;
    }
  }
  deliver(f, vector_pf, address, f.error_code);
}

// The timer only watches for a guest that jumps to itself.
void timer(const trap_frame& f) {
  pic_end_of_interrupt(f.vector);
  if (from_guest(f) && decode_at(f.eip).kind == insn_kind::spin) end_run(end_kind::spin, "spin at 0x%x", f.eip);
}

[[noreturn]] void own_fault(const trap_frame& f) {
  char name[48];
  end_run(end_kind::hypervisor_fault, "%s in the hypervisor at 0x%x (error code 0x%x, CR2 0x%x)", exception_name(f.vector, name, sizeof name),
          f.eip, f.error_code, cpu::read_cr2());
}
} // namespace

const char* exception_name(uint32_t v, char* buffer, uint32_t size) {
  static constexpr const char* names[] = {
      "divide error (#DE)", "debug exception (#DB)", "NMI", "breakpoint (#BP)", "overflow (#OF)",
      "bound range exceeded (#BR)", "invalid opcode (#UD)", "device not available (#NM)", "double fault (#DF)",
      "coprocessor segment overrun", "invalid TSS (#TS)", "segment not present (#NP)", "stack fault (#SS)",
      "general protection (#GP)", "page fault (#PF)", "reserved vector 15", "x87 floating-point error (#MF)",
      "alignment check (#AC)", "machine check (#MC)", "SIMD floating-point exception (#XM)", "virtualisation exception (#VE)"};
  if (v < sizeof names / sizeof names[0]) return names[v];
  if (v < exception_vectors) snprintf(buffer, size, "exception %u", v);
  else snprintf(buffer, size, "software interrupt 0x%x", v);
  return buffer;
}

// The frame on the guest's own stack, from the handler's [ESP] up: the
// faulting address (CR2 for a page fault, else 0), the error code (0 where the
// exception has none), the EIP of the faulting instruction, EFLAGS.
void deliver(trap_frame& f, uint32_t vector, uint32_t address, uint32_t error_code) {
  char name[48];
  if (vector >= exception_vectors || !guest.handlers[vector].registered) {
    if (vector == vector_pf)
      end_run(end_kind::guest_exception, "%s at 0x%x with no handler registered for vector %u", exception_name(vector, name, sizeof name), address,
              vector);
    end_run(end_kind::guest_exception, "%s with no handler registered for vector %u", exception_name(vector, name, sizeof name), vector);
  }
  uint32_t frame[frame_words] = {address, error_code, f.eip, f.eflags};
  if (wrong(hv_fault::error_code_at_top)) {
    frame[0] = error_code;
    frame[1] = address;
  }
  if (wrong(hv_fault::frame_eip_wrong)) frame[2] = 0;
  uint32_t esp = f.user_esp - frame_words * 4;
  if (f.user_esp < frame_words * 4 || !guest_writable(esp, frame_words * 4))
    end_run(end_kind::triple_fault, "the %s frame cannot be written at 0x%x: the guest stack is not writable", exception_name(vector, name, sizeof name),
            esp);
  uint32_t* to = reinterpret_cast<uint32_t*>(esp);
  for (uint32_t n = 0; n < frame_words; ++n) to[n] = frame[n];
  f.user_esp = esp;
  f.eip = guest.handlers[vector].address;
  if (wrong(hv_fault::eax_clobbered)) f.eax = 0;
  if (wrong(hv_fault::registers_clobbered)) f.ebx = f.ecx = f.edx = f.esi = f.edi = f.ebp = clobber;
}

void guest_exception(trap_frame& f) {
  if (f.vector == vector_gp) return general_protection(f);
  if (f.vector == vector_pf) return page_fault(f);
  deliver(f, f.vector, 0, 0);
}

} // namespace hv

extern "C" void hv_trap(hv::trap_frame* frame) {
  using namespace hv;
  trap_frame& f = *frame;
  if (f.vector >= pic_base && f.vector < pic_base + 16) {
    if (f.vector == timer_vector) return timer(f);
    if (f.vector != pic_base + 7) pic_end_of_interrupt(f.vector); // line 7 is the spurious one
    return;
  }
  if (!from_guest(f)) own_fault(f);
  if (f.vector == hypercall_vector) return hypercall(f);
  guest_exception(f);
}
