// The local APIC: its registers, priorities, end of interrupt, self-IPIs and the timer's one-shot and periodic counts.
#include "host/local_apic.h"

#include <algorithm>
#include <utility>

#include "core/hex.h"

namespace tovrask {

namespace {

constexpr uint64_t machine_hz = 1'193'182, ns_per_second = 1'000'000'000;
constexpr uint32_t lvt_periodic = 1u << 17;
constexpr uint32_t esr_illegal_register = 1u << 7;
constexpr uint32_t version = 0x14 | (local_apic::lvt_count - 1) << 16;

// The registers by index (offset / 16), Intel SDM vol. 3, table 10-1.
enum : uint32_t {
  r_id = 0x02, r_version = 0x03, r_tpr = 0x08, r_apr = 0x09, r_ppr = 0x0A, r_eoi = 0x0B, r_ldr = 0x0D, r_dfr = 0x0E,
  r_svr = 0x0F, r_isr = 0x10, r_tmr = 0x18, r_irr = 0x20, r_esr = 0x28, r_icr_low = 0x30, r_icr_high = 0x31,
  r_lvt = 0x32, r_initial = 0x38, r_current = 0x39, r_divide = 0x3E,
};

const char* mode_name(uint32_t mode) {
  static const char* const names[] = {"fixed", "lowest-priority", "SMI", "reserved", "NMI", "INIT", "start-up", "ExtINT"};
  return names[mode & 7];
}

} // namespace

local_apic::local_apic(std::function<uint64_t()> now, std::function<void(std::string)> unmodelled, bool present)
    : now_(std::move(now)), unmodelled_(std::move(unmodelled)) {
  if (!present) base_msr_ = 0;
  // As QEMU's firmware leaves it to a multiboot kernel: software-enabled
  // with spurious vector 0xFF, LINT0 ExtINT and LINT1 NMI (both level),
  // and in the ICR the start-up message its count of processors sent.
  lvt_.fill(lvt_masked);
  lvt_[lvt_lint0] = 0x8700;
  lvt_[lvt_lint1] = 0x8400;
  svr_ = 0x1FF;
  icr_[0] = 0x000C4610;
}

uint64_t local_apic::ns_now() const { return static_cast<uint64_t>((unsigned __int128)now_() * ns_per_second / machine_hz); }

std::optional<uint8_t> local_apic::highest(const bits256& b) {
  for (int w = 7; w >= 0; --w)
    if (b[w]) return static_cast<uint8_t>(w * 32 + 31 - __builtin_clz(b[w]));
  return std::nullopt;
}

// PPR: TPR, or the class of the highest interrupt in service if above it
// (Intel SDM vol. 3, 10.8.3.1).
uint32_t local_apic::ppr() const {
  const uint32_t in_service = highest(isr_).value_or(0) & 0xF0;
  return (tpr_ & 0xF0) >= in_service ? tpr_ : in_service;
}

uint32_t local_apic::read(uint32_t offset) {
  const uint32_t r = (offset >> 4) & 0xFF;
  switch (r) {
  case r_id: return uint32_t(id_) << 24;
  case r_version: return version;
  case r_tpr: return tpr_;
  case r_apr: return 0;
  case r_ppr: return ppr();
  case r_eoi: return 0;
  case r_ldr: return uint32_t(log_dest_) << 24;
  case r_dfr: return uint32_t(dest_mode_) << 28 | 0x0FFFFFFF;
  case r_svr: return svr_;
  case r_esr: return esr_;
  case r_icr_low: case r_icr_high: return icr_[r - r_icr_low];
  case r_initial: return initial_;
  case r_current: return current_count();
  case r_divide: return divide_;
  }
  if (r >= r_isr && r < r_isr + 8) return isr_[r - r_isr];
  if (r >= r_tmr && r < r_tmr + 8) return tmr_[r - r_tmr];
  if (r >= r_irr && r < r_irr + 8) return irr_[r - r_irr];
  if (r >= r_lvt && r < r_lvt + lvt_count) return lvt_[r - r_lvt];
  esr_ |= esr_illegal_register;
  return 0;
}

void local_apic::write(uint32_t offset, uint32_t value) {
  const uint32_t r = (offset >> 4) & 0xFF;
  switch (r) {
  case r_id: id_ = static_cast<uint8_t>(value >> 24); return;
  case r_tpr: tpr_ = value & 0xFF; return;
  case r_eoi: return end_of_interrupt();
  case r_ldr: log_dest_ = static_cast<uint8_t>(value >> 24); return;
  case r_dfr: dest_mode_ = static_cast<uint8_t>(value >> 28); return;
  case r_svr: svr_ = value & 0x1FF; return;
  case r_icr_low: icr_[0] = value; return send_ipi(value);
  case r_icr_high: icr_[1] = value; return;
  case r_initial:
    initial_ = value;
    loaded_ns_ = checked_ns_ = ns_now();
    return;
  case r_divide: {
    divide_ = value & 0xB;
    const uint32_t v = (divide_ & 3) | ((divide_ >> 1) & 4); // 0-7: divide by 2, 4, ... 128, then 1
    shift_ = (v + 1) & 7;
    return;
  }
  }
  if (r >= r_lvt && r < r_lvt + lvt_count) {
    // Unmasked, the timer counts out from now on: what fell while it was
    // masked is gone.
    if (r - r_lvt == lvt_timer && (lvt_[lvt_timer] & lvt_masked) && !(value & lvt_masked)) checked_ns_ = std::max(checked_ns_, ns_now());
    lvt_[r - r_lvt] = value;
    return;
  }
  // The version, APR, PPR, ISR, TMR, IRR, ESR and the current count are
  // read-only: a write there goes nowhere, as on QEMU.
  if (r == r_version || r == r_apr || r == r_ppr || r == r_esr || r == r_current || (r >= r_isr && r < r_irr + 8)) return;
  esr_ |= esr_illegal_register;
  unmodelled_("the kernel wrote " + hex(value) + " to the local APIC's register at offset " + hex(offset) +
              ", which this PC does not model");
}

void local_apic::write_base_msr(uint64_t value) {
  // The enable bit, once cleared, stays clear until reset; the BSP bit is
  // the processor's own.
  const uint64_t kept = base_msr_ & (msr_bsp | msr_enable);
  base_msr_ = (value & 0xFFFFF000u) | (kept & msr_bsp) | (kept & value & msr_enable);
  if (!enabled()) svr_ &= ~svr_enable;
}

void local_apic::accept(uint8_t vector, bool level) {
  set(irr_, vector);
  if (level) set(tmr_, vector);
  else clear(tmr_, vector);
}

std::optional<uint8_t> local_apic::pending() const {
  if (!enabled() || !software_enabled()) return std::nullopt;
  auto v = highest(irr_);
  if (!v) return std::nullopt;
  const uint32_t p = ppr();
  if (p && (*v & 0xF0) <= (p & 0xF0)) return std::nullopt;
  return v;
}

bool local_apic::addressed_by(uint8_t dest, bool logical) const {
  if (!logical) return dest == id_ || dest == 0xFF;
  if (dest_mode_ == 0xF) return (dest & log_dest_) != 0;
  return (dest & 0xF0) == (log_dest_ & 0xF0) && (dest & log_dest_ & 0x0F) != 0;
}

void local_apic::acknowledge(uint8_t vector) {
  clear(irr_, vector);
  set(isr_, vector);
}

void local_apic::end_of_interrupt() {
  auto v = highest(isr_);
  if (!v) return;
  clear(isr_, *v);
  if (tmr_[*v >> 5] & (1u << (*v & 31))) level_eoi_ = *v;
}

// The ICR's messages (Intel SDM vol. 3, 10.6.1): with one processor, a
// fixed interrupt to itself (the self shorthand, all including self, or a
// destination that names it) is all there is to send.
void local_apic::send_ipi(uint32_t low) {
  const uint32_t mode = (low >> 8) & 7, shorthand = (low >> 18) & 3;
  const uint8_t dest = static_cast<uint8_t>(icr_[1] >> 24);
  bool to_self = shorthand == 1 || shorthand == 2;
  if (shorthand == 0) to_self = addressed_by(dest, low & (1u << 11));
  if (mode != 0 && mode != 1) {
    unmodelled_("the kernel sent " + std::string(mode_name(mode)) + " through the local APIC's ICR (" + hex(low) +
                "), which this PC does not model");
    return;
  }
  if (to_self) accept(static_cast<uint8_t>(low & 0xFF), (low >> 15) & 1);
}

// An LVT entry's interrupt (Intel SDM vol. 3, 10.5.1): fixed goes to IRR;
// ExtINT is the 8259A's, which LINT0 passes without it.
void local_apic::deliver_lvt(uint32_t entry) {
  if (entry & lvt_masked) return;
  const uint32_t mode = (entry >> 8) & 7;
  if (mode == 0) return accept(static_cast<uint8_t>(entry & 0xFF), false);
  if (mode != 7)
    unmodelled_("the local APIC's timer delivered " + std::string(mode_name(mode)) + " (LVT " + hex(entry) +
                "), which this PC does not model");
}

// QEMU's count (hw/intc/apic.c): one-shot, the count reaches zero at
// initial << shift and the interrupt falls one tick later; periodic, every
// (initial + 1) << shift from the load.
std::optional<uint64_t> local_apic::next_count_out(uint64_t after_ns) const {
  if (lvt_[lvt_timer] & lvt_masked) return std::nullopt;
  const uint64_t period = (uint64_t(initial_) + 1) << shift_;
  if (lvt_[lvt_timer] & lvt_periodic) {
    if (!initial_) return std::nullopt;
    const uint64_t since = after_ns < loaded_ns_ ? 0 : after_ns - loaded_ns_;
    return loaded_ns_ + (since / period + 1) * period;
  }
  if (!initial_) return std::nullopt;
  const uint64_t at = loaded_ns_ + period;
  return at > after_ns ? std::optional<uint64_t>(at) : std::nullopt;
}

uint32_t local_apic::current_count() const {
  const uint64_t ticks = (ns_now() - loaded_ns_) >> shift_;
  if (lvt_[lvt_timer] & lvt_periodic) return static_cast<uint32_t>(initial_ - ticks % (uint64_t(initial_) + 1));
  return ticks >= initial_ ? 0 : static_cast<uint32_t>(initial_ - ticks);
}

std::optional<uint64_t> local_apic::next_interrupt(uint64_t after) const {
  if ((lvt_[lvt_timer] & lvt_masked) || !initial_) return std::nullopt; // the usual case, and cheap
  const uint64_t after_ns = static_cast<uint64_t>((unsigned __int128)after * ns_per_second / machine_hz);
  auto at = next_count_out(std::max(after_ns, checked_ns_));
  if (!at) return std::nullopt;
  // The first clock whose nanosecond reaches it.
  return static_cast<uint64_t>(((unsigned __int128)*at * machine_hz + ns_per_second - 1) / ns_per_second);
}

bool local_apic::interrupt_until(uint64_t now) {
  if ((lvt_[lvt_timer] & lvt_masked) || !initial_) return false; // the usual case, and cheap
  const uint64_t now_ns = static_cast<uint64_t>((unsigned __int128)now * ns_per_second / machine_hz);
  if (now_ns <= checked_ns_) return false;
  auto at = next_count_out(checked_ns_);
  checked_ns_ = now_ns;
  if (!at || *at > now_ns) return false;
  deliver_lvt(lvt_[lvt_timer]);
  return true;
}

} // namespace tovrask
