// Simulator operations: 2 appends a text to the log, 8 records the kernel's name, every one is traced; EAX gets 0.
#include "guest/sim_device.h"

namespace tovrask {

uint32_t sim_device::call(uint32_t code, guest_context& guest) {
  uint32_t op = code - first_code;
  sim_call_event e{code, guest.get(reg::ecx), guest.get(reg::edx), 0, true, std::nullopt, false};
  if (op == op_print || op == op_announce_name) {
    // A null pointer is no text; anything else is read as the caller sees
    // it, with the rights of its level (a CPL-3 guest reads no supervisor page).
    const privilege who = (guest.get(reg::cs) & 3) == 3 ? privilege::user : privilege::supervisor;
    if (e.ecx != 0) e.text = guest.memory().read_text(e.ecx, text_bound, &e.text_cut, who);
    if (op == op_print && e.text) {
      if (log_.size() < max_log_texts && log_bytes_ + e.text->size() <= max_log_bytes) {
        log_.push_back(*e.text);
        log_bytes_ += e.text->size();
      } else {
        ++dropped_texts_;
        dropped_bytes_ += e.text->size();
        // The trace keeps only the head of a text the log could not keep.
        if (e.text->size() > dropped_text_head) {
          e.text->resize(dropped_text_head);
          e.text_cut = true;
        }
      }
    }
    if (op == op_announce_name) {
      announced_ = true;
      name_ = e.text;
    }
  }
  guest.record(e);
  return e.result;
}

} // namespace tovrask
