// The PC's devices as a host-mode run leaves them: what the interrupt controllers were told and hold, POST codes, timer counts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/capped_record.h"

namespace tovrask {

// Which byte an 8259A takes next (Intel 8259A data sheet: ICW1 to ICW4).
enum class pic_awaiting { operation, icw2, icw3, icw4 };

// One controller's registers.
struct pic_state {
  bool initialised = false;      // a whole ICW sequence has been written
  pic_awaiting next = pic_awaiting::operation;
  uint8_t icw1 = 0, icw3 = 0, icw4 = 0;
  uint8_t vector_base = 0;       // ICW2 with its low three bits clear
  uint8_t mask = 0;              // OCW1: the interrupt mask register
  uint8_t in_service = 0;        // ISR
  uint8_t requests = 0;          // IRR
  bool read_isr = false;         // OCW3: a command-port read gives ISR, not IRR
  unsigned eois = 0;             // end-of-interrupt commands taken
  bool operator==(const pic_state&) const = default;
};

struct pic_write {
  uint16_t port;
  uint8_t value;
  std::string meaning; // "ICW1: ICW4 follows, cascade, edge triggered", "OCW1: mask 0x00", ...
  bool operator==(const pic_write&) const = default;
};

// A kernel writes a few dozen words to set the pair up and one EOI per
// interrupt; a hypervisor that EOIs in a loop writes millions a second.
using pic_write_record = capped_record<pic_write, 10'000>;
// A kernel writes a handful of codes on its way up; one in a loop, millions.
using post_code_record = capped_record<uint8_t, 10'000>;

// Where and how the VGA's text cursor shows (IBM VGA technical reference,
// CRTC registers 0x0A-0x0F).
struct text_cursor {
  uint16_t location = 0;   // character offset from the display's start address
  uint8_t first_line = 0;  // cursor start (bits 0-4)
  uint8_t last_line = 0;   // cursor end (bits 0-4)
  bool off = false;        // cursor start bit 5
  bool operator==(const text_cursor&) const = default;
};

struct pc_devices {
  pic_write_record pic_writes; // the first writes to the two controllers, in order, and how many more
  pic_state master, slave;
  bool cascaded = false;
  post_code_record post_codes; // the first bytes written to port 0x80, and how many more
  uint32_t timer_interrupts = 0;   // IRQ 0 deliveries through the IDT
  uint64_t idle_clocks = 0;        // timer clocks skipped in hlt
  text_cursor cursor;              // as the CRT controller placed it at the end
};

} // namespace tovrask
