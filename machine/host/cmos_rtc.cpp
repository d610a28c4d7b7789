// The MC146818 clock: registers, the time in BCD or binary, the update cycle and the three interrupt sources.
#include "host/cmos_rtc.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace tovrask {

namespace {

constexpr uint64_t crystal_hz = 32768, machine_hz = 1'193'182;
constexpr uint64_t ticks_per_second = crystal_hz;
// UIP rises 244 us (8 crystal ticks) before each update, so that a reader
// who saw it clear has that long to read a consistent time (data sheet,
// "Update cycle"); the update itself is instant here.
constexpr uint64_t uip_ticks = 8;

constexpr uint8_t reg_a = 0x0A, reg_b = 0x0B, reg_c = 0x0C, reg_d = 0x0D, century = 0x32;
constexpr uint8_t a_uip = 0x80, a_rate = 0x0F;
constexpr uint8_t b_set = 0x80, b_binary = 0x04, b_24_hour = 0x02;
constexpr uint8_t c_irqf = 0x80, c_sources = 0x70; // PF, AF, UF: the same bits as B's PIE, AIE, UIE
constexpr uint8_t c_pf = 0x40, c_af = 0x20, c_uf = 0x10;

uint8_t to_bcd(unsigned v) { return uint8_t((v / 10) << 4 | v % 10); }
unsigned from_bcd(uint8_t v) { return (v >> 4) * 10 + (v & 0xF); }

using civil = cmos_rtc::civil_time;

civil civil_of(int64_t seconds) {
  using namespace std::chrono;
  const int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400, rest = seconds - days * 86400;
  const sys_days d{std::chrono::days(days)};
  const year_month_day ymd{d};
  return {int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()), weekday(d).c_encoding() + 1u,
          unsigned(rest / 3600), unsigned(rest / 60 % 60), unsigned(rest % 60)};
}

// Fields past their range count on into the next, as a clock's registers
// written with 75 seconds or 31 February are taken (QEMU's, through mktime).
int64_t seconds_of(const civil& c) {
  using namespace std::chrono;
  const int64_t months = int64_t(c.year) * 12 + int64_t(c.month) - 1;
  const int64_t y = months >= 0 ? months / 12 : (months - 11) / 12;
  const sys_days first = sys_days(year_month_day{year(int(y)), month(unsigned(months - y * 12 + 1)), std::chrono::day(1)});
  return (int64_t(first.time_since_epoch().count()) + int64_t(c.day) - 1) * 86400 + int64_t(c.hour) * 3600 +
         int64_t(c.minute) * 60 + c.second;
}

} // namespace

cmos_rtc::cmos_rtc(std::function<uint64_t()> now, uint64_t ram_bytes) : now_(std::move(now)) {
  ram_[reg_a] = 0x26; // the 32.768 kHz divider, 1024 Hz periodic rate
  ram_[reg_b] = b_24_hour;
  ram_[reg_d] = 0x80; // the battery is good
  // What QEMU's PC writes to CMOS RAM for its firmware (and kernels that
  // still read it): drive A a 2.88 MB floppy, the equipment byte, 640 KiB of
  // base memory, extended memory in KiB from 1 MiB (twice) and in 64 KiB
  // from 16 MiB, the century, and the boot order.
  const uint64_t kib_over_1m = ram_bytes > (1u << 20) ? (ram_bytes - (1u << 20)) / 1024 : 0;
  const uint64_t over_16m = ram_bytes > (16u << 20) ? (ram_bytes - (16u << 20)) / 65536 : 0;
  const uint16_t extended = uint16_t(std::min<uint64_t>(kib_over_1m, 0xFFFF)), high = uint16_t(std::min<uint64_t>(over_16m, 0xFFFF));
  ram_[0x10] = 0x50;
  ram_[0x14] = 0x07;
  ram_[0x15] = 0x80, ram_[0x16] = 0x02;
  ram_[0x17] = ram_[0x30] = uint8_t(extended), ram_[0x18] = ram_[0x31] = uint8_t(extended >> 8);
  ram_[0x34] = uint8_t(high), ram_[0x35] = uint8_t(high >> 8);
  ram_[century] = ram_[0x37] = to_bcd(unsigned(civil_of(epoch).year / 100));
  ram_[0x38] = 0x30;
  ram_[0x3D] = 0x12;
}

uint64_t cmos_rtc::tick_of(uint64_t clock) const { return uint64_t((unsigned __int128)clock * crystal_hz / machine_hz); }

uint64_t cmos_rtc::clock_of(uint64_t tick) const {
  return uint64_t(((unsigned __int128)tick * machine_hz + crystal_hz - 1) / crystal_hz);
}

int64_t cmos_rtc::seconds_at(uint64_t tick) const {
  if (ram_[reg_b] & b_set) return seconds_;
  return seconds_ + int64_t(tick / ticks_per_second - since_ / ticks_per_second);
}

uint64_t cmos_rtc::periodic_ticks() const {
  const unsigned rate = ram_[reg_a] & a_rate;
  if (!rate) return 0;
  return rate <= 2 ? 64u << rate : 1u << (rate - 1); // rates 1 and 2 are 256 and 128 Hz, not 32.768 and 16.384 kHz
}

// An alarm byte of 0xC0-0xFF matches every value ("don't care").
bool cmos_rtc::alarm_matches(int64_t seconds) const {
  const civil c = civil_of(seconds);
  auto field = [&](uint8_t r, unsigned value, bool hour) {
    const uint8_t v = ram_[r];
    if ((v & 0xC0) == 0xC0) return true;
    const bool twelve = hour && !(ram_[reg_b] & b_24_hour);
    const uint8_t number = twelve ? v & 0x7F : v;
    unsigned want = ram_[reg_b] & b_binary ? number : from_bcd(number);
    if (twelve) want = want % 12 + (v & 0x80 ? 12 : 0);
    return want == value;
  };
  return field(0x01, c.second, false) && field(0x03, c.minute, false) && field(0x05, c.hour, true);
}

// Each event in (checked_, tick] sets its flag, UF and AF whether or not
// their interrupts are enabled; IRQF follows the enabled ones.
void cmos_rtc::catch_up(uint64_t tick) {
  if (tick <= checked_) return;
  const uint64_t from = checked_;
  checked_ = tick;
  // PF counts only while PIE is set, from when it was set, as on QEMU (the
  // data sheet has it count always, from the divider's own phase).
  if (uint64_t p = periodic_ticks(); p && (ram_[reg_b] & c_pf) && (tick - periodic_from_) / p > (from - periodic_from_) / p)
    flags_ |= c_pf;
  if (!(ram_[reg_b] & b_set) && tick / ticks_per_second > from / ticks_per_second) {
    flags_ |= c_uf;
    // A day's boundaries hold every time an alarm can match.
    const uint64_t last = tick / ticks_per_second, first = std::max(from / ticks_per_second + 1, last >= 86400 ? last - 86399 : 0);
    for (uint64_t b = first; b <= last && !(flags_ & c_af); ++b)
      if (alarm_matches(seconds_at(b * ticks_per_second))) flags_ |= c_af;
  }
  raise_irqf();
}

// IRQF rises with an enabled flag; the rise is one edge on IRQ 8, kept for
// interrupt_until even when a read of register C has cleared IRQF since.
void cmos_rtc::raise_irqf() {
  if (!(flags_ & c_irqf) && (flags_ & ram_[reg_b] & c_sources)) {
    flags_ |= c_irqf;
    edge_ = true;
  }
}

std::optional<uint64_t> cmos_rtc::next_event(uint64_t after, uint8_t enabled) const {
  std::optional<uint64_t> next;
  auto take = [&](uint64_t t) { next = next ? std::min(*next, t) : t; };
  if (uint64_t p = periodic_ticks(); p && (enabled & c_pf)) take(periodic_from_ + ((after - periodic_from_) / p + 1) * p);
  if (!(ram_[reg_b] & b_set)) {
    const uint64_t boundary = (after / ticks_per_second + 1) * ticks_per_second;
    if (enabled & c_uf) take(boundary);
    if ((enabled & c_af) && !next) {
      for (uint64_t b = boundary, n = 0; n < 86400; b += ticks_per_second, ++n)
        if (alarm_matches(seconds_at(b))) {
          take(b);
          break;
        }
    }
  }
  return next;
}

std::optional<uint64_t> cmos_rtc::next_interrupt(uint64_t after) {
  const uint64_t t = tick_of(after);
  catch_up(t);
  if (edge_) return after;                  // risen already: the line is told at once
  if (flags_ & c_irqf) return std::nullopt; // held high until register C is read
  if (auto tick = next_event(t, ram_[reg_b] & c_sources)) return clock_of(*tick);
  return std::nullopt;
}

bool cmos_rtc::interrupt_until(uint64_t now) {
  catch_up(tick_of(now));
  return std::exchange(edge_, false);
}

uint8_t cmos_rtc::time_field(uint8_t r, int64_t seconds) const {
  const civil c = civil_of(seconds);
  const bool binary = ram_[reg_b] & b_binary;
  auto form = [&](unsigned v) { return binary ? uint8_t(v) : to_bcd(v); };
  switch (r) {
  case 0x00: return form(c.second);
  case 0x02: return form(c.minute);
  case 0x04:
    if (ram_[reg_b] & b_24_hour) return form(c.hour);
    return uint8_t(form(c.hour % 12 ? c.hour % 12 : 12) | (c.hour >= 12 ? 0x80 : 0));
  case 0x06: return form(c.weekday);
  case 0x07: return form(c.day);
  case 0x08: return form(c.month);
  default: return form(unsigned(c.year % 100));
  }
}

// A time register's byte in the current form, into a field of `c`; the
// day of the week follows the date, whatever is written to it.
void cmos_rtc::take_time_field(civil_time& c, uint8_t r, uint8_t v) const {
  // In 12-hour form bit 7 of the hour is PM, not part of the number.
  const uint8_t number = r == 0x04 && !(ram_[reg_b] & b_24_hour) ? v & 0x7F : v;
  const unsigned value = ram_[reg_b] & b_binary ? number : from_bcd(number);
  switch (r) {
  case 0x00: c.second = value; break;
  case 0x02: c.minute = value; break;
  case 0x04: c.hour = ram_[reg_b] & b_24_hour ? value : value % 12 + (v & 0x80 ? 12 : 0); break;
  case 0x07: c.day = value; break;
  case 0x08: c.month = value; break;
  case 0x09: {
    const uint8_t cent = ram_[century];
    c.year = int((ram_[reg_b] & b_binary ? cent : from_bcd(cent)) * 100 + value);
  }
  }
}

// While SET holds the clock, its time registers are plain bytes that the
// kernel reads back as written; clearing SET starts the clock from them.
uint8_t cmos_rtc::read_register(uint8_t r, uint64_t tick) {
  switch (r) {
  case 0x00: case 0x02: case 0x04: case 0x06: case 0x07: case 0x08: case 0x09:
    return ram_[reg_b] & b_set ? held_[r] : time_field(r, seconds_at(tick));
  case reg_a: {
    const bool updating = !(ram_[reg_b] & b_set) && tick % ticks_per_second >= ticks_per_second - uip_ticks;
    return uint8_t((ram_[reg_a] & ~a_uip) | (updating ? a_uip : 0));
  }
  case reg_c: {
    catch_up(tick);
    return std::exchange(flags_, 0);
  }
  default: return ram_[r];
  }
}

void cmos_rtc::write_register(uint8_t r, uint8_t v, uint64_t tick) {
  switch (r) {
  case 0x00: case 0x02: case 0x04: case 0x06: case 0x07: case 0x08: case 0x09:
    if (ram_[reg_b] & b_set) {
      held_[r] = v;
    } else {
      civil c = civil_of(seconds_at(tick));
      take_time_field(c, r, v);
      seconds_ = seconds_of(c);
      since_ = tick;
    }
    return;
  case reg_a:
    catch_up(tick);
    if ((v ^ ram_[reg_a]) & a_rate) periodic_from_ = tick;
    ram_[reg_a] = uint8_t((ram_[reg_a] & a_uip) | (v & ~a_uip));
    return;
  case reg_b: {
    catch_up(tick);
    const bool was_set = ram_[reg_b] & b_set;
    if (!(ram_[reg_b] & c_pf) && (v & c_pf)) periodic_from_ = tick;
    if (!was_set && (v & b_set))
      for (uint8_t t : {0x00, 0x02, 0x04, 0x06, 0x07, 0x08, 0x09}) held_[t] = time_field(t, seconds_at(tick));
    // SET stops the updates, and with them the update-ended interrupt.
    ram_[reg_b] = v & b_set ? uint8_t(v & ~c_uf) : v;
    if (was_set && !(v & b_set)) {
      civil c = civil_of(seconds_);
      for (uint8_t t : {0x00, 0x02, 0x04, 0x07, 0x08, 0x09}) take_time_field(c, t, held_[t]);
      seconds_ = seconds_of(c);
    }
    if (was_set != bool(v & b_set)) since_ = tick;
    // IRQF follows the enables as they now stand, as QEMU recomputes it.
    if (!(flags_ & ram_[reg_b] & c_sources)) flags_ &= uint8_t(~c_irqf);
    raise_irqf();
    return;
  }
  case reg_c: case reg_d: return; // read-only
  default: ram_[r] = v;
  }
}

uint32_t cmos_rtc::in(uint16_t port, unsigned size) {
  if (port == index_port) return floating_bus(size); // the index is write-only
  return read_register(index_, tick_of(now_()));
}

void cmos_rtc::out(uint16_t port, unsigned, uint32_t value) {
  if (port == index_port) {
    nmi_masked_ = value & 0x80;
    index_ = uint8_t(value & 0x7F);
    return;
  }
  write_register(index_, uint8_t(value), tick_of(now_()));
}

} // namespace tovrask
