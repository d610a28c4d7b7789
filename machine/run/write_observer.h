// Who wants to see every store the kernel makes: a write checker, told before each store lands.
#pragma once

#include <cstdint>

namespace tovrask {

class write_observer {
public:
  virtual ~write_observer() = default;
  // The guest stores `size` bytes at `address` (physical; identity-mapped),
  // from the instruction at `eip`. Stores the machine makes for the guest
  // (a string copy carried out in one step) count as the guest's.
  virtual void written(uint32_t address, uint32_t size, uint32_t eip) = 0;
};

} // namespace tovrask
