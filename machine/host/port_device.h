// A device on the machine's I/O port bus: reads and writes of 1, 2 or 4 bytes at the ports it claims.
#pragma once

#include <cstdint>

namespace tovrask {

class port_device {
public:
  virtual ~port_device() = default;
  virtual uint32_t in(uint16_t port, unsigned size) = 0;
  virtual void out(uint16_t port, unsigned size, uint32_t value) = 0;
};

// What a read of a port that no device claims gives, as on a PC bus with
// nothing to answer: all ones.
inline uint32_t floating_bus(unsigned size) { return size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1; }

} // namespace tovrask
