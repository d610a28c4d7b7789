// The guest's registers through the engine: general, segment, control and the descriptor-table registers.
#include "core/engine.h"

namespace tovrask {

namespace {

int uc_reg_of(reg r) {
  switch (r) {
  case reg::eax: return UC_X86_REG_EAX;
  case reg::ebx: return UC_X86_REG_EBX;
  case reg::ecx: return UC_X86_REG_ECX;
  case reg::edx: return UC_X86_REG_EDX;
  case reg::esi: return UC_X86_REG_ESI;
  case reg::edi: return UC_X86_REG_EDI;
  case reg::ebp: return UC_X86_REG_EBP;
  case reg::esp: return UC_X86_REG_ESP;
  case reg::eip: return UC_X86_REG_EIP;
  case reg::eflags: return UC_X86_REG_EFLAGS;
  case reg::cs: return UC_X86_REG_CS;
  case reg::ss: return UC_X86_REG_SS;
  case reg::ds: return UC_X86_REG_DS;
  case reg::es: return UC_X86_REG_ES;
  case reg::fs: return UC_X86_REG_FS;
  case reg::gs: return UC_X86_REG_GS;
  case reg::cr0: return UC_X86_REG_CR0;
  case reg::cr2: return UC_X86_REG_CR2;
  case reg::cr3: return UC_X86_REG_CR3;
  case reg::cr4: return UC_X86_REG_CR4;
  }
  throw engine_error(engine_error_kind::bad_argument, "unknown register");
}

} // namespace

uint32_t cpu::read(reg r) const {
  uint32_t v = 0;
  check(uc_reg_read(engine_->uc, uc_reg_of(r), &v), "reading a register");
  return v;
}

uint64_t cpu::read_msr(uint32_t index) const {
  uc_x86_msr msr{index, 0};
  if (uc_reg_read(engine_->uc, UC_X86_REG_MSR, &msr) != UC_ERR_OK) return 0;
  return msr.value;
}

void cpu::write_msr(uint32_t index, uint64_t value) {
  uc_x86_msr msr{index, value};
  check(uc_reg_write(engine_->uc, UC_X86_REG_MSR, &msr), "writing a model-specific register");
}

void cpu::write(reg r, uint32_t value) {
  check(uc_reg_write(engine_->uc, uc_reg_of(r), &value), "writing a register");
}

void cpu::load_gdtr(uint32_t base, uint16_t limit) {
  uc_x86_mmr gdtr{};
  gdtr.base = base;
  gdtr.limit = limit;
  check(uc_reg_write(engine_->uc, UC_X86_REG_GDTR, &gdtr), "loading GDTR");
}

table_register cpu::idtr() const {
  uc_x86_mmr idtr{};
  check(uc_reg_read(engine_->uc, UC_X86_REG_IDTR, &idtr), "reading IDTR");
  return table_register{static_cast<uint32_t>(idtr.base), static_cast<uint16_t>(idtr.limit)};
}

table_register cpu::gdtr() const {
  uc_x86_mmr gdtr{};
  check(uc_reg_read(engine_->uc, UC_X86_REG_GDTR, &gdtr), "reading GDTR");
  return table_register{static_cast<uint32_t>(gdtr.base), static_cast<uint16_t>(gdtr.limit)};
}

table_register cpu::task_register() const {
  uc_x86_mmr tr{};
  check(uc_reg_read(engine_->uc, UC_X86_REG_TR, &tr), "reading TR");
  return table_register{static_cast<uint32_t>(tr.base), static_cast<uint16_t>(tr.limit)};
}

// The engine loads SS only with its DPL equal to CPL, and takes CPL from
// the DPL SS is loaded with: no register write can lower CPL in protected
// mode. In real mode every segment has DPL 0, so a load of SS there makes
// CPL 0; back in protected mode the ring-0 selectors then load as they do
// through the gate. Nothing runs in between.
void cpu::enter_ring0(uint16_t cs, uint16_t ss, uint32_t esp) {
  uint32_t cr0 = read(reg::cr0);
  write(reg::cr0, cr0 & ~1u);
  write(reg::ss, 0);
  write(reg::cr0, cr0);
  write(reg::cs, cs);
  write(reg::ss, ss);
  write(reg::esp, esp);
}

} // namespace tovrask
