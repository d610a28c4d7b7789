// What a device may do to the running guest: its registers, its memory as CPL 3 sees it, the trace and the end of the run.
#pragma once

#include <cstdint>
#include <string>

#include "core/cpu.h"
#include "core/disasm.h"
#include "core/paging.h"
#include "judge/outcome.h"

namespace tovrask {

class guest_context {
public:
  virtual ~guest_context() = default;
  virtual uint32_t get(reg r) const = 0;
  virtual void set(reg r, uint32_t value) = 0;
  virtual user_view& memory() = 0;
  virtual const disassembler& decoder() const = 0;
  // The instruction at the guest's EIP, read as the guest would fetch it.
  virtual std::optional<insn> instruction_at(uint32_t address) const = 0;
  virtual std::string describe(uint32_t address) const = 0;
  virtual void record(trace_detail detail) = 0; // at the current EIP
  // Ends the run; the stop's eip and where are filled in from the current EIP.
  virtual void end(stop s) = 0;
};

// A device reached through the simulator's magic instruction, by code in EBX.
class magic_device {
public:
  virtual ~magic_device() = default;
  virtual uint32_t call(uint32_t code, guest_context& guest) = 0; // the result for EAX
};

// A device reached through a software interrupt, by vector.
class trap_device {
public:
  virtual ~trap_device() = default;
  virtual void trap(uint32_t vector, guest_context& guest) = 0;
};

} // namespace tovrask
