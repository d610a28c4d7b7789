// The PC's CMOS: a Motorola MC146818 real-time clock and its battery-backed RAM at ports 0x70-0x71, in virtual time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "host/port_device.h"

namespace tovrask {

// The clock's divider runs from the 32.768 kHz crystal and is tied to the
// machine's one clock (the 8254's, 1.193182 MHz): the time, the update
// cycle's UIP window and the periodic, alarm and update-ended interrupts
// all fall at exact machine clocks, so a run sees the same dates every
// time. The date at clock 0 is fixed (`epoch`, the one QEMU is given in the
// tests with `-rtc base=`), never the host's.
//
// Registers as the MC146818 data sheet gives them: 0x00-0x09 the time and
// alarm (BCD or binary by register B's DM, the hour in 12 or 24-hour form),
// A (UIP, divider, rate), B (SET, PIE, AIE, UIE, DM, 24/12), C (IRQF, PF, AF,
// UF, cleared by a read), D (VRT); 0x0E-0x7F RAM, filled as QEMU fills it
// (the memory sizes, the century, the boot order). Bit 7 of an index write
// masks NMI, which this PC never raises.
class cmos_rtc : public port_device {
public:
  static constexpr uint16_t index_port = 0x70, data_port = 0x71;
  static constexpr unsigned irq = 8;
  static constexpr int64_t epoch = 946684800; // 2000-01-01 00:00:00 UTC, in seconds since 1970

  // `now` gives the machine's clock; `ram_bytes` the PC's RAM, for the
  // memory-size bytes.
  cmos_rtc(std::function<uint64_t()> now, uint64_t ram_bytes);

  uint32_t in(uint16_t port, unsigned size) override;
  void out(uint16_t port, unsigned size, uint32_t value) override;

  // The first machine clock after `after` at which the clock raises IRQ 8
  // (an enabled event with IRQF clear), if it will.
  std::optional<uint64_t> next_interrupt(uint64_t after);
  // Whether IRQF rose in (the last call's clock, now]: one edge on IRQ 8.
  bool interrupt_until(uint64_t now);

  bool nmi_masked() const { return nmi_masked_; }

  struct civil_time {
    int year;
    unsigned month, day, weekday, hour, minute, second; // weekday 1 = Sunday, as the clock counts
  };

private:
  uint64_t tick_of(uint64_t clock) const;       // 32.768 kHz ticks at a machine clock
  uint64_t clock_of(uint64_t tick) const;       // the first machine clock at or after a tick
  int64_t seconds_at(uint64_t tick) const;      // the time, seconds since 1970
  void catch_up(uint64_t tick);                 // register C's flags for the events up to `tick`
  void raise_irqf();
  std::optional<uint64_t> next_event(uint64_t after_tick, uint8_t enabled) const;
  bool alarm_matches(int64_t seconds) const;
  uint8_t read_register(uint8_t r, uint64_t tick);
  void write_register(uint8_t r, uint8_t v, uint64_t tick);
  uint8_t time_field(uint8_t r, int64_t seconds) const;
  void take_time_field(civil_time& c, uint8_t r, uint8_t v) const;
  uint64_t periodic_ticks() const;              // 0 when register A's rate stops it

  std::function<uint64_t()> now_;
  std::array<uint8_t, 128> ram_{};
  uint8_t index_ = 0;
  bool nmi_masked_ = false;
  int64_t seconds_ = epoch;  // the time at `since_`, a second boundary (or the time held while SET)
  uint64_t since_ = 0;
  std::array<uint8_t, 10> held_{}; // the time registers while SET holds the clock
  uint8_t flags_ = 0;        // register C
  uint64_t checked_ = 0;     // the tick up to which flags_ holds every event
  uint64_t periodic_from_ = 0; // the periodic interrupt's phase: PIE set or the rate changed
  bool edge_ = false;        // IRQF rose since interrupt_until last looked
};

} // namespace tovrask
