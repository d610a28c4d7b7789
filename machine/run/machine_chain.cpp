// The in-process hypervisor's run of the test image held to the test's chain: its hypercalls, the processor's fault, the frame it delivered.
#include "guest/hypervisor.h"
#include "judge/guest_acts.h"
#include "run/machine.h"

namespace tovrask {

// At the int 0xDE, before the model answers it.
void machine::model_hypercall(uint32_t eip) {
  const uint32_t op = cpu_.read(reg::eax), esp = cpu_.read(reg::esp);
  auto first = user_->read32(esp);
  if (!first) return;
  if (op == hv_op_set_handler)
    if (auto address = user_->read32(esp + 4)) model_chain_->set_handler(eip, *first, *address, trace_);
  if (op == hv_op_exit) model_chain_->exit_made(eip, *first);
}

// The processor's own fault, before the model has a say.
void machine::model_exception(uint32_t vector, uint32_t eip) {
  constexpr uint32_t page_fault = 14;
  if (vector != page_fault) return;
  model_chain_->store_faulted({cpu_.read(reg::cr2), hypervisor::page_fault_error_code(*this), eip, cpu_.read(reg::eflags), cpu_.read(reg::eax), cpu_.read(reg::cs),
                           general_registers_now()});
}

// Where the model sent the guest: at the handler, the frame it wrote.
void machine::model_delivered() {
  const uint32_t eip = cpu_.read(reg::eip), esp = cpu_.read(reg::esp);
  if (eip != model_chain_->sites().handler) return;
  std::vector<std::optional<uint32_t>> frame;
  for (uint32_t i = 0; i < test_chain::frame_words; ++i) frame.push_back(user_->read32(esp + 4 * i));
  model_chain_->handler_entered(esp, cpu_.read(reg::eax), frame, general_registers_now());
}

} // namespace tovrask
