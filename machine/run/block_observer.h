// What a run's coverage sees of the guest's execution: each block entered, and where one was left early.
#pragma once

#include <cstdint>

namespace tovrask {

// Told of the guest's own code only (not the hypervisor's or the loader's),
// in the order it runs. Calls come from the engine's block hook: keep them
// cheap.
class block_observer {
public:
  virtual ~block_observer() = default;
  // The block [address, address + size) is about to run.
  virtual void entered(uint32_t address, uint32_t size) = 0;
  // Execution left that block at `eip` (a fault, a stop): the instructions
  // from eip on did not run.
  virtual void left(uint32_t address, uint32_t size, uint32_t eip) = 0;
  // The instruction at the last `left` was carried out in place of the CPU.
  virtual void emulated() = 0;
};

} // namespace tovrask
