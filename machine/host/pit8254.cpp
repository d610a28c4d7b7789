// The 8254's control words, counter reads and writes, and each mode's count and output as functions of the clock.
#include "host/pit8254.h"

namespace tovrask {

namespace {
constexpr uint8_t SELECT_READ_BACK = 3, ACCESS_LATCH = 0;
constexpr uint8_t READ_BACK_NO_COUNT = 0x20, READ_BACK_NO_STATUS = 0x10;
constexpr uint8_t PORT_B_GATE2 = 0x01, PORT_B_WRITABLE = 0x0F, PORT_B_REFRESH = 0x10, PORT_B_OUT2 = 0x20;

// Modes 6 and 7 are 2 and 3 (the data sheet's "X10" and "X11").
uint8_t mode_of(uint8_t bits) { return bits >= 6 ? bits - 4 : bits; }
bool periodic(uint8_t mode) { return mode == 2 || mode == 3; }
bool strobe(uint8_t mode) { return mode == 4 || mode == 5; }
} // namespace

pit8254::pit8254(std::function<uint64_t()> now) : now_(std::move(now)) {
  for (unsigned i : {1u, 2u}) {
    counter& c = ch_[i];
    c.mode = 3;
    c.access = 0; // as QEMU's read-back status shows it: no access mode written yet
    c.loaded = true;
    c.null_count = false;
    c.gate = i != 2;
    c.armed = true; // channel 2 too: QEMU's counts from its reset whatever its gate says
  }
}

uint64_t pit8254::elapsed(const counter& c, uint64_t now) const {
  if (!c.armed) return 0;
  if (c.frozen) return *c.frozen;
  return now >= c.start ? now - c.start : 0;
}

uint16_t pit8254::value(const counter& c, uint64_t now) const {
  uint64_t n = c.reload, e = elapsed(c, now);
  if (!c.armed) return static_cast<uint16_t>(n);
  if (c.mode == 2) return static_cast<uint16_t>(n - e % n);
  if (c.mode == 3) {
    // Down by two, reloaded at each half of the period.
    uint64_t p = e % n, half = (n + 1) / 2;
    return static_cast<uint16_t>(p < half ? n - 2 * p : n - 2 * (p - half));
  }
  return static_cast<uint16_t>(n - e); // modes 0, 1, 4, 5 go on from 0 to 0xFFFF
}

bool pit8254::output(const counter& c, uint64_t now) const {
  if (!c.armed) return c.mode != 0 || c.loaded; // mode 0: low from the control word on
  uint64_t n = c.reload, e = elapsed(c, now);
  switch (c.mode) {
  case 0:
  case 1: return e >= n;
  case 2: return e % n != n - 1;
  case 3: return e % n < (n + 1) / 2;
  default: return e != n; // 4, 5: low for the one clock of the terminal count
  }
}

std::optional<uint64_t> pit8254::next_edge(uint64_t after) const {
  const counter& c = ch_[0];
  if (!c.armed || c.frozen) return std::nullopt;
  uint64_t n = c.reload;
  if (periodic(c.mode)) {
    if (after < c.start + n) return c.start + n;
    return c.start + ((after - c.start) / n + 1) * n;
  }
  uint64_t edge = c.start + n + (strobe(c.mode) ? 1 : 0);
  return edge > after ? std::optional<uint64_t>(edge) : std::nullopt;
}

bool pit8254::edge_until(uint64_t now) {
  auto e = next_edge(edges_checked_);
  edges_checked_ = now;
  return e && *e <= now;
}

void pit8254::write_control(uint8_t v, uint64_t now) {
  unsigned select = v >> 6;
  if (select == SELECT_READ_BACK) {
    for (unsigned i = 0; i < 3; ++i) {
      if (!(v & (2u << i))) continue;
      counter& c = ch_[i];
      if (!(v & READ_BACK_NO_COUNT) && !c.latch) c.latch = value(c, now), c.latch_high_next = false;
      if (!(v & READ_BACK_NO_STATUS) && !c.status)
        c.status = static_cast<uint8_t>((output(c, now) ? 0x80 : 0) | (c.null_count ? 0x40 : 0) | (c.access << 4) | (c.mode << 1) | c.bcd);
    }
    return;
  }
  counter& c = ch_[select];
  uint8_t access = (v >> 4) & 3;
  if (access == ACCESS_LATCH) {
    if (!c.latch) c.latch = value(c, now), c.latch_high_next = false;
    return;
  }
  bool gate = c.gate;
  c = counter{};
  c.gate = gate;
  c.access = access;
  c.mode = mode_of((v >> 1) & 7);
  c.bcd = v & 1;
}

void pit8254::write_count(counter& c, uint8_t v, uint64_t now) {
  uint32_t n = 0;
  if (c.access == 1 || c.access == 0) { // no access mode yet: the low byte, as on QEMU
    n = v;
  } else if (c.access == 2) {
    n = uint32_t(v) << 8;
  } else if (!c.high_next) {
    c.low = v;
    c.high_next = true;
    return;
  } else {
    n = c.low | uint32_t(v) << 8;
    c.high_next = false;
  }
  c.reload = n ? n : 0x10000;
  c.loaded = true;
  c.null_count = false;
  c.frozen.reset();
  c.start = now;
  // Modes 1 and 5 wait for the gate's rising edge; a low gate holds modes
  // 0 and 4 where they are and keeps 2 and 3 from starting.
  bool triggered = c.mode == 1 || c.mode == 5;
  c.armed = !triggered && (c.gate || !periodic(c.mode));
  if (c.armed && !c.gate) c.frozen = 0;
}

uint8_t pit8254::read_counter(counter& c, uint64_t now) {
  if (c.status) {
    uint8_t s = *c.status;
    c.status.reset();
    return s;
  }
  auto byte = [&](uint16_t word, bool& high_next) {
    bool high = c.access == 2 || (c.access == 3 && high_next);
    if (c.access == 3) high_next = !high_next;
    return static_cast<uint8_t>(high ? word >> 8 : word);
  };
  if (c.latch) {
    uint8_t b = byte(*c.latch, c.latch_high_next);
    if (c.access != 3 || !c.latch_high_next) c.latch.reset();
    return b;
  }
  return byte(value(c, now), c.read_high_next);
}

void pit8254::set_gate2(bool high, uint64_t now) {
  counter& c = ch_[2];
  if (c.gate == high) return;
  c.gate = high;
  if (!c.loaded) return;
  if (high) {
    if (c.frozen) { // modes 0 and 4 go on from where they stood
      c.start = now - *c.frozen;
      c.frozen.reset();
    } else if (c.mode != 0 && c.mode != 4) { // 1, 5: triggered; 2, 3: start again
      c.start = now;
      c.armed = true;
    }
  } else if (c.armed) {
    if (periodic(c.mode)) c.armed = false; // the output goes high and stays
    else if (c.mode == 0 || c.mode == 4) c.frozen = elapsed(c, now);
  }
}

uint32_t pit8254::in(uint16_t port, unsigned size) {
  uint64_t now = now_();
  uint32_t v;
  if (port == port_b) {
    v = (port_b_ & PORT_B_WRITABLE) | ((now / refresh_clocks) & 1 ? PORT_B_REFRESH : 0) | (output(ch_[2], now) ? PORT_B_OUT2 : 0);
  } else if (port == control) {
    v = 0xFF; // the control word cannot be read back
  } else {
    v = read_counter(ch_[port - counter0], now);
  }
  return size == 1 ? v : v | (floating_bus(size) & ~0xFFu);
}

void pit8254::out(uint16_t port, unsigned, uint32_t value) {
  uint64_t now = now_();
  auto v = static_cast<uint8_t>(value);
  if (port == port_b) {
    port_b_ = v & PORT_B_WRITABLE;
    set_gate2(v & PORT_B_GATE2, now);
  } else if (port == control) {
    write_control(v, now);
  } else {
    write_count(ch_[port - counter0], v, now);
  }
}

} // namespace tovrask
