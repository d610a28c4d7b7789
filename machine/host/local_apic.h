// The processor's local APIC in xAPIC mode: its page of registers, interrupt acceptance by priority, and its timer in virtual time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace tovrask {

// The registers of Intel SDM vol. 3, 10.4-10.8, as QEMU's APIC holds them
// (its qemu32 processor's: version 0x14, six LVT entries): the ID, TPR,
// PPR, EOI, LDR/DFR, SVR, ISR/TMR/IRR, ESR, ICR, the LVT (timer, thermal,
// performance, LINT0, LINT1, error) and the timer's initial count, current
// count and divide configuration. The timer counts QEMU's bus clock, one
// tick a nanosecond of the machine's one clock (the 8254's, 1.193182 MHz),
// shifted by the divider, so that a kernel that measures it against the 8254
// finds the same rate on both. The ICR sends fixed interrupts to this
// processor only (there is no other); any other message, and an LVT entry
// that would deliver SMI, NMI or INIT, ends the run through `unmodelled`.
class local_apic {
public:
  static constexpr uint32_t default_base = 0xFEE00000;
  static constexpr uint32_t page_bytes = 0x1000;
  static constexpr uint32_t msr_base = 0x1B; // IA32_APIC_BASE
  static constexpr uint64_t msr_bsp = 1u << 8, msr_enable = 1u << 11;
  static constexpr uint32_t lvt_timer = 0, lvt_lint0 = 3, lvt_lint1 = 4, lvt_error = 5, lvt_count = 6;
  static constexpr uint32_t lvt_masked = 1u << 16;

  // `now` gives the machine's clock; `unmodelled` ends the run with a line
  // naming what the kernel asked for. A processor without an APIC (a 486)
  // has one that is `present` false: off for good, the 8259A's INTR
  // passing straight through, as an APIC disabled in IA32_APIC_BASE.
  local_apic(std::function<uint64_t()> now, std::function<void(std::string)> unmodelled, bool present = true);

  // A 32-bit access at `offset` within the page (16-byte aligned registers).
  uint32_t read(uint32_t offset);
  void write(uint32_t offset, uint32_t value);

  uint64_t base_msr() const { return base_msr_; }
  uint32_t base() const { return static_cast<uint32_t>(base_msr_ & 0xFFFFF000u); }
  // WRMSR IA32_APIC_BASE: the base moves; a cleared enable bit turns the
  // APIC off until reset, as on QEMU.
  void write_base_msr(uint64_t value);
  bool enabled() const { return base_msr_ & msr_enable; }
  bool software_enabled() const { return svr_ & svr_enable; }

  // A fixed interrupt arriving from the I/O APIC or the ICR: IRR, and TMR
  // for a level-triggered one.
  void accept(uint8_t vector, bool level);
  // The vector the APIC would present now: the highest request whose
  // priority class is above PPR's.
  std::optional<uint8_t> pending() const;
  // Whether a message to `dest` (an APIC ID, or a logical destination in
  // the flat or cluster model of DFR) names this processor.
  bool addressed_by(uint8_t dest, bool logical) const;
  // INTA for `pending()`'s vector: IRR to ISR.
  void acknowledge(uint8_t vector);
  // Whether the 8259A's INTR reaches the processor: the APIC is off, or
  // LINT0 is unmasked (QEMU takes ExtINT there from reset until a kernel
  // masks it).
  bool passes_pic() const { return !enabled() || !(lvt_[lvt_lint0] & lvt_masked); }

  // The first machine clock after `after` at which the timer counts out
  // with its LVT entry unmasked, if it will.
  std::optional<uint64_t> next_interrupt(uint64_t after) const;
  // Whether the timer counted out in (the last call's clock, now]: its
  // vector in IRR.
  bool interrupt_until(uint64_t now);

  // The vector an EOI just retired, when it was level-triggered (TMR): the
  // I/O APIC's remote IRR for it clears.
  std::optional<uint8_t> take_level_eoi() { return std::exchange(level_eoi_, std::nullopt); }

private:
  static constexpr uint32_t svr_enable = 1u << 8;
  using bits256 = std::array<uint32_t, 8>;
  static std::optional<uint8_t> highest(const bits256& b);
  static void set(bits256& b, uint8_t v) { b[v >> 5] |= 1u << (v & 31); }
  static void clear(bits256& b, uint8_t v) { b[v >> 5] &= ~(1u << (v & 31)); }
  uint32_t ppr() const;
  uint64_t ns_now() const;
  std::optional<uint64_t> next_count_out(uint64_t after_ns) const; // nanoseconds
  uint32_t current_count() const;
  void end_of_interrupt();
  void send_ipi(uint32_t low);
  void deliver_lvt(uint32_t entry);

  std::function<uint64_t()> now_;
  std::function<void(std::string)> unmodelled_;
  uint64_t base_msr_ = default_base | msr_bsp | msr_enable;
  uint8_t id_ = 0, log_dest_ = 0, dest_mode_ = 0xF;
  uint32_t tpr_ = 0, svr_ = 0, esr_ = 0;
  bits256 isr_{}, tmr_{}, irr_{};
  std::array<uint32_t, 2> icr_{};
  std::array<uint32_t, lvt_count> lvt_{};
  uint32_t divide_ = 0, shift_ = 0, initial_ = 0;
  uint64_t loaded_ns_ = 0;  // when the initial count was written
  uint64_t checked_ns_ = 0; // the time up to which the timer's count-outs are taken
  std::optional<uint8_t> level_eoi_;
};

} // namespace tovrask
