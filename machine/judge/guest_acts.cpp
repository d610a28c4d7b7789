// The guest's acts: what each hypercall asked and got back, the frames its handlers found, and the end they give.
#include "judge/guest_acts.h"

#include "core/hex.h"

namespace tovrask {

namespace {
constexpr size_t no_event = static_cast<size_t>(-1);
constexpr uint32_t vector_ud = 6;
} // namespace

// At the int 0xDE itself: EAX the operation, its arguments from [ESP] up.
// What the guest asks decides the end if the hypervisor never returns.
void guest_acts::hypercall_made(const registers& r) {
  hypercall_event e{r.eax, {}, ""};
  e.esp = r.esp;
  bool first_exit_made = false;
  auto ends = [&](stop_reason reason, const std::string& detail, std::optional<uint32_t> status) {
    if (first_exit_) return; // the first exit stands
    seen_end_ = stop{reason, r.eip, symbols_.nearest(r.eip), detail, status, 0xDEu, {}};
  };
  if (r.eax == hv_op_set_handler) {
    auto vector = probe_.read_word(r.esp), address = probe_.read_word(r.esp + 4), flags = probe_.read_word(r.esp + 8);
    if (!vector || !address || !flags) {
      ends(stop_reason::bad_hypercall, "HV_OP_SET_HANDLER arguments at ESP " + hex(r.esp) + " cannot be read", std::nullopt);
      return; // nothing recorded, as the in-process hypervisor records nothing
    }
    e.args = {*vector, *address, *flags};
    e.effect = "asked for vector " + std::to_string(*vector) + " at " + symbols_.nearest(*address);
    if (chain_) chain_->set_handler(r.eip, *vector, *address, probe_.trace());
    if (*vector < hv_exception_vectors && !handlers_.count(*address)) {
      handlers_[*address] = *vector;
      probe_.watch(*address);
    }
    if (!first_exit_) seen_end_.reset();
  } else if (r.eax == hv_op_exit) {
    auto status = probe_.read_word(r.esp);
    if (!status) {
      ends(stop_reason::bad_hypercall, "HV_OP_EXIT status at ESP " + hex(r.esp) + " cannot be read", std::nullopt);
      return;
    }
    e.args = {*status};
    e.effect = "asked to end with status " + hex(*status);
    if (first_exit_) {
      e.effect += " (after its first exit, which stands)";
      seen_end_ = first_exit_;
    } else {
      ends(stop_reason::exit_hypercall, "exit hypercall with status " + hex(*status), *status);
      first_exit_ = seen_end_;
      first_exit_made = true;
      if (chain_) chain_->exit_made(r.eip, *status);
    }
  } else {
    e.effect = "unknown operation";
    ends(stop_reason::bad_hypercall, "unknown hypercall operation " + std::to_string(r.eax), std::nullopt);
  }
  size_t index = probe_.trace().size() < max_trace_events ? probe_.trace().size() : no_event;
  probe_.record(r.eip, std::move(e));
  // A guest whose hypercall comes back shows what it got back there.
  awaited_ = awaited_return{r.eip + 2, index, r.esp, first_exit_made};
  probe_.watch(r.eip + 2);
}

void guest_acts::hypercall_returned(const registers& r) {
  awaited_return a = *awaited_;
  awaited_.reset();
  probe_.unwatch(a.address);
  // The guest goes on; past its first exit only when that exit came back.
  if (a.first_exit) first_exit_.reset();
  if (first_exit_) seen_end_ = first_exit_;
  else seen_end_.reset();
  if (a.event == no_event || a.event >= probe_.trace().size()) return;
  auto* e = std::get_if<hypercall_event>(&probe_.trace()[a.event].detail);
  if (!e) return;
  e->returned_eax = r.eax;
  e->esp_moved = static_cast<int32_t>(r.esp - a.esp);
  std::string esp = r.esp == a.esp ? "ESP unchanged" : "ESP moved by " + std::to_string(int32_t(r.esp - a.esp));
  e->effect += "; returned with EAX " + hex(r.eax) + ", " + esp;
}

// At a registered handler's first instruction: the frame the hypervisor
// wrote on the guest's stack, and EAX as the handler gets it. The event
// stands at the faulting instruction the frame names.
void guest_acts::handler_entered(const registers& r) {
  std::vector<uint32_t> frame(4); // address, error code, EIP, EFLAGS
  std::vector<std::optional<uint32_t>> words(test_chain::frame_words);
  for (uint32_t i = 0; i < 4; ++i) frame[i] = (words[i] = probe_.read_word(r.esp + 4 * i)).value_or(0);
  if (chain_) words[4] = probe_.read_word(r.esp + 16);
  if (chain_ && r.eip == chain_->sites().handler) chain_->handler_entered(r.esp, r.eax, words, r.general);
  probe_.record(frame[2], delivery_event{handlers_.at(r.eip), frame[2], r.eip, r.esp, frame, r.eax, symbols_.nearest(r.eip)});
}

// ud2 raises #UD: the run ends there unless the guest registered a handler
// for vector 6.
void guest_acts::invalid_opcode_reached(const registers& r) {
  if (first_exit_) return;
  for (auto& [address, vector] : handlers_)
    if (vector == vector_ud) return;
  seen_end_ = stop{stop_reason::guest_exception, r.eip, symbols_.nearest(r.eip), "invalid opcode (#UD) with no handler registered for vector 6",
                   std::nullopt, vector_ud, {}};
}

void place_privileged(stop& s, const std::optional<privileged_site>& site) {
  if (s.reason != stop_reason::privileged_instruction || !s.where.empty() || !site) return;
  if (s.detail.find("`" + site->text + "'") == std::string::npos) return;
  s.eip = site->eip;
  s.where = site->where;
}

void guest_acts::interrupt_flag_set(const registers& r, bool on) { probe_.record(r.eip, emulated_event{on ? "sti" : "cli", on}); }

} // namespace tovrask
