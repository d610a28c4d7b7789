// The 8259A's command decoding (Intel 8259A data sheet, "Programming the 8259A") and the pair's port routing.
#include "host/pic8259.h"

#include <cstdio>

namespace tovrask {

namespace {
constexpr uint8_t ICW1_IC4 = 0x01, ICW1_SNGL = 0x02, ICW1_LTIM = 0x08, ICW1_SELECT = 0x10;
constexpr uint8_t OCW3_SELECT = 0x08, OCW3_RR = 0x02, OCW3_RIS = 0x01, OCW3_POLL = 0x04;
constexpr uint8_t ICW4_8086 = 0x01, ICW4_AEOI = 0x02;
constexpr unsigned cascade_line_bits = 0x07;

std::string byte_text(uint8_t v) {
  char b[8];
  std::snprintf(b, sizeof b, "0x%02x", v);
  return b;
}

// Fixed priority, line 0 highest: the lowest set bit is served first.
// Rotation is recorded by name but not modelled.
uint8_t highest(uint8_t bits) { return bits & static_cast<uint8_t>(-bits); }
} // namespace

std::string pic8259::command(uint8_t v) {
  if (v & ICW1_SELECT) {
    // ICW1 starts the sequence again from a clean state: mask cleared,
    // status reads give IRR, and without IC4 every ICW4 bit is zero.
    s_ = state{};
    s_.icw1 = v;
    s_.next = awaiting::icw2;
    return "ICW1: " + std::string(v & ICW1_IC4 ? "ICW4 follows" : "no ICW4") + (v & ICW1_SNGL ? ", single" : ", cascade") +
           (v & ICW1_LTIM ? ", level triggered" : ", edge triggered");
  }
  s_.next = awaiting::operation; // an operation word cuts short an unfinished sequence
  if (v & OCW3_SELECT) {
    if (v & OCW3_RR) s_.read_isr = v & OCW3_RIS;
    std::string t = "OCW3";
    if (v & OCW3_RR) t += std::string(": read ") + (v & OCW3_RIS ? "ISR" : "IRR");
    if (v & OCW3_POLL) t += ", poll";
    if ((v & 0x60) == 0x60) t += ", special mask on";
    if ((v & 0x60) == 0x40) t += ", special mask off";
    return t;
  }
  return end_of_interrupt(v);
}

std::string pic8259::end_of_interrupt(uint8_t v) {
  unsigned line = v & cascade_line_bits;
  switch (v >> 5) {
  case 0b001:
    ++s_.eois;
    s_.in_service &= static_cast<uint8_t>(~highest(s_.in_service));
    return "OCW2: non-specific EOI";
  case 0b011:
    ++s_.eois;
    s_.in_service &= static_cast<uint8_t>(~(1u << line));
    return "OCW2: specific EOI for line " + std::to_string(line);
  case 0b101:
    ++s_.eois;
    s_.in_service &= static_cast<uint8_t>(~highest(s_.in_service));
    return "OCW2: rotate on non-specific EOI";
  case 0b111:
    ++s_.eois;
    s_.in_service &= static_cast<uint8_t>(~(1u << line));
    return "OCW2: rotate on specific EOI for line " + std::to_string(line);
  case 0b100: return "OCW2: rotate in automatic EOI mode, set";
  case 0b000: return "OCW2: rotate in automatic EOI mode, clear";
  case 0b110: return "OCW2: lowest priority to line " + std::to_string(line);
  default: return "OCW2: no operation";
  }
}

std::string pic8259::data(uint8_t v) {
  switch (s_.next) {
  case awaiting::icw2:
    s_.vector_base = v & 0xF8; // 8086 mode: T7-T3; the line fills the low bits
    s_.next = single() ? (s_.icw1 & ICW1_IC4 ? awaiting::icw4 : awaiting::operation)
                       : awaiting::icw3;
    if (s_.next == awaiting::operation) s_.initialised = true;
    return "ICW2: vector base " + byte_text(s_.vector_base);
  case awaiting::icw3:
    s_.icw3 = v;
    s_.next = s_.icw1 & ICW1_IC4 ? awaiting::icw4 : awaiting::operation;
    if (s_.next == awaiting::operation) s_.initialised = true;
    return "ICW3: " + byte_text(v) + " (a slave's lines if master, the identity if slave)";
  case awaiting::icw4:
    s_.icw4 = v;
    s_.next = awaiting::operation;
    s_.initialised = true;
    return "ICW4: " + std::string(v & ICW4_8086 ? "8086 mode" : "MCS-80/85 mode") +
           (v & ICW4_AEOI ? ", automatic EOI" : ", normal EOI");
  case awaiting::operation: break;
  }
  s_.mask = v;
  return "OCW1: mask " + byte_text(v);
}

std::optional<unsigned> pic8259::pending() const {
  if (!s_.initialised) return std::nullopt;
  uint8_t ready = s_.requests & static_cast<uint8_t>(~s_.mask);
  if (!ready) return std::nullopt;
  uint8_t line_bit = highest(ready);
  // A line in service blocks itself and every line of lower priority.
  if (s_.in_service && highest(s_.in_service) <= line_bit) return std::nullopt;
  unsigned line = 0;
  while (!(line_bit >> line & 1)) ++line;
  return line;
}

void pic8259::acknowledge(unsigned line) {
  s_.requests &= static_cast<uint8_t>(~(1u << line));
  if (!auto_eoi()) s_.in_service |= static_cast<uint8_t>(1u << line);
}

// The slave's INT output follows its highest pending request; the master
// sees it on line 2 once the two are cascaded.
pic8259 pic_pair::master_seen() const {
  pic8259 m = master_;
  if (cascaded() && slave_.pending()) m.request(2);
  return m;
}

std::optional<uint8_t> pic_pair::pending_vector() const {
  auto line = master_seen().pending();
  if (!line) return std::nullopt;
  if (*line == 2 && cascaded())
    if (auto s = slave_.pending()) return slave_.vector_of(*s);
  return master_.vector_of(*line);
}

bool pic_pair::would_take(unsigned irq) const {
  pic_pair p = *this;
  p.raise(irq);
  return p.pending_vector() && p.pending_vector() == (irq < 8 ? master_.vector_of(irq) : slave_.vector_of(irq - 8));
}

std::optional<uint8_t> pic_pair::acknowledge() {
  auto line = master_seen().pending();
  if (!line) return std::nullopt;
  if (*line == 2 && cascaded())
    if (auto s = slave_.pending()) {
      master_.request(2);
      master_.acknowledge(2);
      slave_.acknowledge(*s);
      return slave_.vector_of(*s);
    }
  master_.acknowledge(*line);
  return master_.vector_of(*line);
}

uint32_t pic_pair::in(uint16_t port, unsigned size) {
  uint32_t v = 0;
  switch (port) {
  case master_command: v = master_.read_command(); break;
  case master_data: v = master_.read_data(); break;
  case slave_command: v = slave_.read_command(); break;
  case slave_data: v = slave_.read_data(); break;
  default: return floating_bus(size);
  }
  // A wider read takes the next ports too, which answer nothing here.
  return size == 1 ? v : v | (floating_bus(size) & ~0xFFu);
}

void pic_pair::out(uint16_t port, unsigned size, uint32_t value) {
  // A wider write reaches the claimed port with its low byte.
  auto v = static_cast<uint8_t>(value);
  std::string meaning;
  switch (port) {
  case master_command: meaning = "master " + master_.command(v); break;
  case master_data: meaning = "master " + master_.data(v); break;
  case slave_command: meaning = "slave " + slave_.command(v); break;
  case slave_data: meaning = "slave " + slave_.data(v); break;
  default: meaning = "no controller"; break;
  }
  if (size != 1) meaning += " (" + std::to_string(size) + "-byte write)";
  writes_.add(pic_write{port, v, std::move(meaning)});
}

bool pic_pair::cascaded() const {
  const auto& m = master_.now();
  const auto& s = slave_.now();
  return m.initialised && s.initialised && !master_.single() && !slave_.single() && (m.icw4 & ICW4_8086) &&
         (s.icw4 & ICW4_8086) && (m.icw3 >> (s.icw3 & cascade_line_bits) & 1);
}

} // namespace tovrask
