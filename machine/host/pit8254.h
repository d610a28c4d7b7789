// The PC's Intel 8254 interval timer at ports 0x40-0x43 and its bits of port 0x61, counting in virtual time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "host/port_device.h"

namespace tovrask {

// Three counters clocked at 1.193182 MHz (Intel 8254 data sheet): the
// machine's clock is the count of guest instructions plus the time skipped
// in `hlt`, one timer clock each, so a run's timing is the same every time.
// Channel 0's output drives IRQ 0; channel 2's gate and output are bits 0
// and 5 of port 0x61, beside the refresh toggle (bit 4) that delay loops poll.
// Channel 0 starts counting when a kernel writes a count: it stands still
// until then, so a run that never programs it never hears from it.
// Channels 1 and 2 start as QEMU's reset leaves them, which its firmware
// does not touch: mode 3 with a count of 65536, both counting from the
// kernel's entry, channel 2 although its gate (port 0x61 bit 0) is clear,
// as QEMU's does until the gate first rises.
class pit8254 : public port_device {
public:
  static constexpr uint16_t counter0 = 0x40, counter2 = 0x42, control = 0x43, port_b = 0x61;
  static constexpr uint32_t clock_hz = 1'193'182;
  static constexpr uint64_t refresh_clocks = 18; // about 15 us per toggle of port 0x61 bit 4

  explicit pit8254(std::function<uint64_t()> now);

  uint32_t in(uint16_t port, unsigned size) override;
  void out(uint16_t port, unsigned size, uint32_t value) override;

  // The first rising edge of channel 0's output after clock `after`, if
  // the counter will make one.
  std::optional<uint64_t> next_edge(uint64_t after) const;
  // Whether channel 0's output rose in (the last call's clock, now].
  bool edge_until(uint64_t now);
  bool programmed() const { return ch_[0].armed; }

  struct counter {
    uint8_t mode = 0, access = 3; // access: 1 low byte, 2 high byte, 3 low then high
    bool bcd = false;
    uint32_t reload = 0x10000;    // N; a written 0 counts 65536
    bool loaded = false;          // a whole count was written since the control word
    bool armed = false;           // counting from `start` (modes 1 and 5: once the gate has triggered it)
    bool null_count = true;       // written but not yet loaded into the counting element
    uint64_t start = 0;           // the clock counting began at
    bool gate = true;
    std::optional<uint64_t> frozen; // clocks counted when the gate went low (modes 0 and 4)
    bool high_next = false;       // access 3: the next write is the high byte
    uint8_t low = 0;
    std::optional<uint16_t> latch;
    bool latch_high_next = false, read_high_next = false;
    std::optional<uint8_t> status;
  };
  const counter& channel(unsigned i) const { return ch_[i]; }

private:
  uint64_t elapsed(const counter& c, uint64_t now) const;
  uint16_t value(const counter& c, uint64_t now) const;
  bool output(const counter& c, uint64_t now) const;
  void write_control(uint8_t v, uint64_t now);
  void write_count(counter& c, uint8_t v, uint64_t now);
  uint8_t read_counter(counter& c, uint64_t now);
  void set_gate2(bool high, uint64_t now);

  std::function<uint64_t()> now_;
  std::array<counter, 3> ch_{};
  uint8_t port_b_ = 0; // bits 0-3 as written: gate 2, speaker data, parity and channel check enables
  uint64_t edges_checked_ = 0;
};

} // namespace tovrask
