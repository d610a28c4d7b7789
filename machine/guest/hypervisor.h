// The reference hypervisor, guest mode: hypercalls by int 0xDE, delivery of exceptions to registered handlers,
// and trap-and-emulate of the privileged instructions a guest kernel may run.
#pragma once

#include <cstdint>
#include <map>

#include "guest/context.h"
#include "guest/hv_fault.h"

namespace tovrask {

class hypervisor : public trap_device {
public:
  static constexpr uint32_t trap_vector = 0xDE;
  static constexpr uint32_t op_exit = 1;
  static constexpr uint32_t op_set_handler = 3;
  static constexpr uint32_t page_fault = 14;
  // Words the hypervisor pushes for a delivered exception, from the handler's [ESP] up.
  static constexpr uint32_t frame_words = 4;

  explicit hypervisor(hv_fault fault) : fault_(fault) {}

  void trap(uint32_t vector, guest_context& guest) override; // a hypercall
  // An exception the CPU raised in the guest (EIP at the faulting instruction,
  // or past it for a software interrupt).
  void exception(uint32_t vector, guest_context& guest);

  bool interrupts_on() const { return interrupts_on_; }
  hv_fault fault() const { return fault_; }

  struct handler {
    uint32_t address;
    uint32_t flags; // the third word of HV_OP_SET_HANDLER, kept, not interpreted
  };
  // The handlers the guest registered, by vector.
  const std::map<uint32_t, handler>& handlers() const { return handlers_; }

  // The error code the processor gives the page fault the guest has just
  // taken (at EIP, CR2 its address).
  static uint32_t page_fault_error_code(guest_context& guest);

private:
  void set_handler(guest_context& guest, uint32_t esp);
  void exit(guest_context& guest, uint32_t esp);
  void general_protection(guest_context& guest);
  void page_fault_at(guest_context& guest);
  // false when the guest had to be ended instead
  bool deliver(guest_context& guest, uint32_t vector, uint32_t address, uint32_t error_code);
  void unhandled(guest_context& guest, uint32_t vector, const std::string& what);

  hv_fault fault_;
  std::map<uint32_t, handler> handlers_;
  bool interrupts_on_ = true; // the guest's virtual interrupt flag
};

std::string exception_name(uint32_t vector);

} // namespace tovrask
