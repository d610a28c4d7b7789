// The guest's registers through the engine: general, segment, control and the descriptor-table registers.
#include "core/engine.h"

namespace tovrask {

namespace {

// Moves register values between the machine and Unicorn, keeping no copy, so each call sees the
// engine's current state. Plain registers go through read and write, which translate reg to
// Unicorn's number here. Model-specific registers, GDTR, IDTR and TR need more than one 32-bit
// value and travel in Unicorn's own structs instead. Apart from read_msr, a refused access is
// reported through check.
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
  // Reached only with a value cast from outside the enum. The switch has no default, so a compiler
  // can warn when a new reg lacks its case.
  throw engine_error(engine_error_kind::bad_argument, "unknown register");
}

} // namespace

uint32_t cpu::read(reg r) const {
  // The zero matters for segment registers: Unicorn stores just 16 bits for a selector, and the
  // upper half must not be left undefined.
  uint32_t v = 0;
  check(uc_reg_read(engine_->uc, uc_reg_of(r), &v), "reading a register");
  return v;
}

uint64_t cpu::read_msr(uint32_t index) const {
  uc_x86_msr msr{index, 0};
  // Not passed to check: a register the engine refuses to read counts as 0, not as an error.
  if (uc_reg_read(engine_->uc, UC_X86_REG_MSR, &msr) != UC_ERR_OK) return 0;
  return msr.value;
}

void cpu::write_msr(uint32_t index, uint64_t value) {
  uc_x86_msr msr{index, value};
  check(uc_reg_write(engine_->uc, UC_X86_REG_MSR, &msr), "writing a model-specific register");
}

// The engine writes CR3 along with CR2 (and flushes its TLB for it), so a
// write of CR2 puts CR3 back after it.
void cpu::write(reg r, uint32_t value) {
  // Read before CR2 is written, since that write already destroys the old CR3. For other registers
  // the 0 is not used.
  const uint32_t cr3 = r == reg::cr2 ? read(reg::cr3) : 0;
  check(uc_reg_write(engine_->uc, uc_reg_of(r), &value), "writing a register");
  if (r == reg::cr2) check(uc_reg_write(engine_->uc, UC_X86_REG_CR3, &cr3), "writing a register");
}

// Changes the table register alone; segment registers already loaded keep their cached descriptors
// until they are loaded again.
void cpu::load_gdtr(uint32_t base, uint16_t limit) {
  uc_x86_mmr gdtr{};
  gdtr.base = base;
  gdtr.limit = limit;
  check(uc_reg_write(engine_->uc, UC_X86_REG_GDTR, &gdtr), "loading GDTR");
}

table_register cpu::idtr() const {
  uc_x86_mmr idtr{};
  check(uc_reg_read(engine_->uc, UC_X86_REG_IDTR, &idtr), "reading IDTR");
  // Unicorn's struct has wider fields than a 32-bit guest's table register, hence the narrowing.
  return table_register{static_cast<uint32_t>(idtr.base), static_cast<uint16_t>(idtr.limit)};
}

table_register cpu::gdtr() const {
  uc_x86_mmr gdtr{};
  check(uc_reg_read(engine_->uc, UC_X86_REG_GDTR, &gdtr), "reading GDTR");
  return table_register{static_cast<uint32_t>(gdtr.base), static_cast<uint16_t>(gdtr.limit)};
}

task_register_state cpu::task_register() const {
  uc_x86_mmr tr{};
  check(uc_reg_read(engine_->uc, UC_X86_REG_TR, &tr), "reading TR");
  // flags has the layout of a descriptor's high dword, with the type in bits 8 to 11: 0x8B00
  // shifted right by 8 is 0x8B, and the mask leaves 11, a busy 32-bit TSS.
  return task_register_state{static_cast<uint32_t>(tr.base), static_cast<uint16_t>(tr.limit), tr.selector,
                             static_cast<uint8_t>((tr.flags >> 8) & 0xF)};
}

// Nothing is looked up in the GDT or marked busy here: the caller passes the descriptor's parts,
// with the type already as TR should hold it. Flags of 0x8B00 read back through task_register as
// type 11, while a limit above 0xFFFF reads back cut to 16 bits.
void cpu::load_task_register(uint16_t selector, uint32_t base, uint32_t limit, uint32_t flags) {
  uc_x86_mmr tr{};
  tr.selector = selector;
  tr.base = base;
  tr.limit = limit;
  tr.flags = flags;
  check(uc_reg_write(engine_->uc, UC_X86_REG_TR, &tr), "loading TR");
}

} // namespace tovrask
