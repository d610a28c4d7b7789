// The current privilege level: entering any ring as a gate or a task switch does, and the interrupt shadow.
#include "core/engine.h"

#include <cstring>
#include <mutex>
#include <optional>

namespace tovrask {

// The engine takes CPL from the DPL that SS is loaded with, and loads SS
// only with its DPL equal to CPL: no register write moves CPL between
// protected-mode rings. The CPL bits live in the engine's hidden flags
// word, beside the bit that holds interrupts off for one instruction after
// MOV SS, POP SS and STI. It has no register number: it is the word of the
// saved context whose PE bit (bit 7) follows CR0.PE, found once, with the
// context put back as it was (the bit beside it, for segments with a base,
// may change with it).
namespace {
constexpr uint32_t hidden_pe = 1u << 7, hidden_addseg = 1u << 6, hidden_cpl = 3u, hidden_inhibit_irq = 1u << 3;

uint32_t word_at(const uc_context* c, size_t offset) {
  uint32_t v;
  std::memcpy(&v, reinterpret_cast<const char*>(c) + offset, 4);
  return v;
}

// A context the engine allocated, freed with it.
struct context_copy {
  uc_context* c = nullptr;
  explicit context_copy(uc_engine* uc) { check(uc_context_alloc(uc, &c), "allocating a CPU context"); }
  ~context_copy() { uc_context_free(c); }
  context_copy(const context_copy&) = delete;
  context_copy& operator=(const context_copy&) = delete;
};

std::mutex offset_lock;
std::optional<size_t> found_offset;

size_t hidden_flags_offset(engine_state& e) {
  std::lock_guard g(offset_lock);
  if (found_offset) return *found_offset;
  context_copy before(e.uc), after(e.uc);
  check(uc_context_save(e.uc, before.c), "saving the CPU context");
  uint32_t cr0 = 0;
  check(uc_reg_read(e.uc, UC_X86_REG_CR0, &cr0), "reading CR0");
  uint32_t toggled = cr0 ^ 1u;
  check(uc_reg_write(e.uc, UC_X86_REG_CR0, &toggled), "writing CR0");
  check(uc_context_save(e.uc, after.c), "saving the CPU context");
  check(uc_context_restore(e.uc, before.c), "restoring the CPU context");
  const size_t size = uc_context_size(e.uc);
  for (size_t i = 0; i + 4 <= size; i += 4)
    if (uint32_t diff = word_at(before.c, i) ^ word_at(after.c, i); diff == hidden_pe || diff == (hidden_pe | hidden_addseg))
      return *(found_offset = i);
  throw engine_error(engine_error_kind::other, "the engine's privilege level cannot be found in its context");
}
} // namespace

// In real mode every segment has DPL 0, so a load of SS there makes CPL 0;
// a ring above it is then written into the hidden flags, and SS of that
// DPL loads as it does through a gate. Nothing runs in between.
void cpu::enter_ring(uint16_t cs, uint16_t ss, uint32_t esp) {
  auto& e = *engine_;
  const uint32_t ring = ss & 3u;
  const size_t at = ring ? hidden_flags_offset(e) : 0;
  uint32_t cr0 = read(reg::cr0);
  write(reg::cr0, cr0 & ~1u);
  write(reg::ss, 0);
  write(reg::cr0, cr0);
  if (ring) {
    check(uc_context_save(e.uc, e.context), "saving the CPU context");
    uint32_t flags = (word_at(e.context, at) & ~hidden_cpl) | ring;
    std::memcpy(reinterpret_cast<char*>(e.context) + at, &flags, 4);
    check(uc_context_restore(e.uc, e.context), "restoring the CPU context");
  }
  write(reg::cs, cs);
  write(reg::ss, ss);
  write(reg::esp, esp);
}

bool cpu::interrupts_held() const {
  auto& e = *engine_;
  const size_t at = hidden_flags_offset(e);
  check(uc_context_save(e.uc, e.context), "saving the CPU context");
  return word_at(e.context, at) & hidden_inhibit_irq;
}

} // namespace tovrask
