// The running guest as the trap handlers see it: its memory bounds, its handlers, its virtual interrupt flag.
#pragma once

#include <stdint.h>

#include "trap_frame.h"

namespace hv {

constexpr uint32_t exception_vectors = 32; // handlers are for exception vectors only
constexpr uint32_t hypercall_vector = 0xDE;
constexpr uint32_t op_exit = 1, op_set_handler = 3;
constexpr uint32_t vector_gp = 13, vector_pf = 14, vector_ud = 6;
constexpr uint32_t frame_words = 4; // what a delivered exception pushes on the guest's stack

struct guest_handler {
  bool registered;
  uint32_t address;
  uint32_t flags; // the third word of HV_OP_SET_HANDLER, kept, not interpreted
};

struct guest_state {
  uint32_t memory_bytes;
  guest_handler handlers[exception_vectors];
  bool interrupts_on; // the guest's virtual interrupt flag
  bool hypercall_seen;
};

extern constinit guest_state guest;

// Whether the guest's own map lets it read (or write) every byte of [address, address + size).
bool guest_readable(uint32_t address, uint32_t size);
bool guest_writable(uint32_t address, uint32_t size);
uint32_t guest_read32(uint32_t address); // after guest_readable
uint8_t guest_read8(uint32_t address);

// The trap paths: hypercalls, and exceptions raised at CPL 3.
void hypercall(trap_frame& f);
void guest_exception(trap_frame& f);
// Delivery on the guest's own stack, or the end of the run.
void deliver(trap_frame& f, uint32_t vector, uint32_t address, uint32_t error_code);
const char* exception_name(uint32_t vector, char* buffer, uint32_t size);

} // namespace hv
