// The PC's devices on any script of accesses: the 8259As, the 8254, COM1, the CMOS clock, the keyboard controller, the
// CRT controller and both APICs, wired as the machine wires them and driven in virtual time, must stay within
// what each can return and within their bounds, whatever is written, read or waited for.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "fuzz_input.h"
#include "host/cmos_rtc.h"
#include "host/i8042.h"
#include "host/io_apic.h"
#include "host/local_apic.h"
#include "host/pic8259.h"
#include "host/pit8254.h"
#include "host/uart16550.h"
#include "host/vga_crtc.h"

namespace {

using namespace tovrask;

[[noreturn]] void fault(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// The devices as the machine joins them: ISA lines to both the 8259As and the
// I/O APIC, the APIC's timer in the 8254's clock.
struct pc {
  uint64_t clock = 0;
  bool ended = false; // a reset or an unmodelled access ends a run
  pic_pair pic;
  pit8254 pit{[this] { return clock; }};
  local_apic apic{[this] { return clock; }, [this](std::string) { ended = true; }};
  io_apic ioapic{apic, [this](std::string) { ended = true; }};
  uart16550 uart{[this] { isa(uart16550::irq); }};
  cmos_rtc rtc{[this] { return clock; }, 64u << 20};
  i8042 kbc{[this](unsigned irq) { isa(irq); }, [this](std::string) { ended = true; }, [this](std::string) { ended = true; }};
  vga_crtc crtc;

  void isa(unsigned irq) {
    pic.raise(irq);
    ioapic.raise_isa(irq);
  }
  port_device* at(uint16_t port) {
    if (port == 0x20 || port == 0x21 || port == 0xA0 || port == 0xA1) return &pic;
    if ((port >= pit8254::counter0 && port <= pit8254::control) || port == pit8254::port_b) return &pit;
    if (port >= uart16550::com1 && port <= uart16550::last) return &uart;
    if (port == cmos_rtc::index_port || port == cmos_rtc::data_port) return &rtc;
    if (port == i8042::data_port || port == i8042::command_port) return &kbc;
    if (port == vga_crtc::index_port || port == vga_crtc::data_port) return &crtc;
    return nullptr;
  }
  // Time passes to `to`: the edges of the 8254, the clock and the APIC timer
  // reach the controllers, as the machine's interrupt check takes them.
  void advance(uint64_t to) {
    clock = to;
    if (pit.edge_until(clock)) isa(0);
    if (rtc.interrupt_until(clock)) isa(cmos_rtc::irq);
    apic.interrupt_until(clock);
  }
  // The processor's INTA, as the machine takes it: the 8259A's through LINT0
  // first, then the APIC's by priority.
  void acknowledge() {
    if (apic.passes_pic() && pic.pending_vector()) {
      const auto seen = pic.pending_vector();
      const auto taken = pic.acknowledge();
      if (taken != seen) fault("the 8259A acknowledged another vector than it presented");
      return;
    }
    if (auto v = apic.pending()) {
      apic.acknowledge(*v);
      // In service now, its priority class holds it and every class below;
      // but for class 0, which leaves PPR at 0 and so holds nothing back, as
      // on QEMU.
      if (auto next = apic.pending(); next && (*v & 0xF0) && (*next & 0xF0) <= (*v & 0xF0))
        fault("the APIC presented vector " + std::to_string(*next) + " with " + std::to_string(*v) + " in service");
    }
  }
};

constexpr uint16_t ports[] = {0x20, 0x21, 0xA0, 0xA1, 0x40, 0x41, 0x42, 0x43, 0x61, 0x3F8, 0x3F9, 0x3FA, 0x3FB,
                              0x3FC, 0x3FD, 0x3FE, 0x3FF, 0x70, 0x71, 0x60, 0x64, 0x3D4, 0x3D5};

// Each step: an OUT or IN of 1, 2 or 4 bytes at a device's port, an APIC or I/O
// APIC register read or written, time passing (up to a second of the 8254's
// clock), or an interrupt acknowledged.
void play(pc& m, fuzz::input& in) {
  for (unsigned step = 0; step < 512 && in.left() && !m.ended; ++step) {
    const uint8_t op = in.take<uint8_t>();
    constexpr unsigned sizes[] = {1, 2, 4, 1};
    const unsigned size = sizes[op >> 6];
    switch (op & 7) {
    case 0:
    case 1: {
      const uint16_t port = ports[in.take<uint8_t>() % std::size(ports)];
      const uint32_t v = in.take<uint32_t>();
      m.at(port)->out(port, size, v);
      break;
    }
    case 2:
    case 3: {
      const uint16_t port = ports[in.take<uint8_t>() % std::size(ports)];
      const uint32_t v = m.at(port)->in(port, size);
      const uint32_t device_bits = size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
      if (v & ~device_bits && size < 4) fault("a " + std::to_string(size) + "-byte read of port " + std::to_string(port) + " gave more bits");
      break;
    }
    case 4: {
      const uint32_t offset = (in.take<uint16_t>() & 0x3F) << 4;
      const uint32_t v = in.take<uint32_t>();
      if (in.flag()) {
        m.apic.write(offset, v);
        if (auto vec = m.apic.take_level_eoi()) m.ioapic.end_of_interrupt(*vec);
      } else {
        m.apic.read(offset);
      }
      break;
    }
    case 5: {
      const uint32_t offset = in.flag() ? 0x10 : 0x00;
      const uint32_t v = in.take<uint32_t>();
      if (in.flag()) m.ioapic.write(offset, 4, v);
      else m.ioapic.read(offset, 4);
      break;
    }
    case 6: {
      const uint64_t to = m.clock + in.take<uint32_t>() % (pit8254::clock_hz + 1);
      // The next edge each timer names lies ahead of the time asked from.
      if (auto e = m.pit.next_edge(m.clock); e && *e <= m.clock) fault("the 8254's next edge is not ahead of now");
      if (auto e = m.apic.next_interrupt(m.clock); e && *e <= m.clock) fault("the APIC timer's next interrupt is not ahead of now");
      m.advance(to);
      break;
    }
    default: m.acknowledge();
    }
    if (m.uart.sent().size() > uart16550::max_bytes) fault("COM1 kept more than its bound");
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::input in(data, size);
  pc m;
  play(m, in);
  return 0;
}
