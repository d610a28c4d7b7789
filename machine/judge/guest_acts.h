// A guest's own acts toward the hypervisor that runs it, as any backend watches them at the guest's addresses.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/symbols.h"
#include "judge/outcome.h"
#include "judge/test_chain.h"

namespace tovrask {

inline constexpr uint32_t hv_op_exit = 1, hv_op_set_handler = 3;
inline constexpr uint32_t hv_exception_vectors = 32; // SET_HANDLER takes these

// Each hypercall with the words of its operation and what came back, each
// handler entered with the frame on its stack, cli and sti, a ud2 with no
// handler, and the end the guest's last act gives. The backend tells it
// when the guest reaches one of its sites (hypercall, ud2, cli, sti) or an
// address it asked to be told of (a registered handler, the instruction
// after a hypercall), and gives it the guest's memory and the trace.
class guest_acts {
public:
  struct registers {
    uint32_t eip, eax, esp;
    general_registers general; // the rest of the guest's general registers
  };
  class probe {
  public:
    virtual ~probe() = default;
    // The word at a guest address as the guest reads it now; none where it cannot.
    virtual std::optional<uint32_t> read_word(uint32_t address) = 0;
    // Be told (or no longer) when the guest reaches `address`.
    virtual void watch(uint32_t address) = 0;
    virtual void unwatch(uint32_t address) = 0;
    // One event at the guest's `eip` into the trace, within its cap.
    virtual void record(uint32_t eip, trace_detail detail) = 0;
    virtual tovrask::trace& trace() = 0;
  };

  guest_acts(const symbol_table& symbols, probe& p) : symbols_(symbols), probe_(p) {}

  // The test kernel's chain of acts to be held against what the guest does.
  void check_chain(test_chain_sites sites) { chain_.emplace(std::move(sites), &read_for_chain, this); }
  const test_chain* chain() const { return chain_ ? &*chain_ : nullptr; }
  // The store of the test faulted, as the processor took it.
  void store_faulted(const store_fault& f) {
    if (chain_) chain_->store_faulted(f);
  }
  void test_main_entered() {
    if (chain_) chain_->test_main_entered();
  }

  void hypercall_made(const registers& r);
  void hypercall_returned(const registers& r);
  void handler_entered(const registers& r);
  void invalid_opcode_reached(const registers& r);
  void interrupt_flag_set(const registers& r, bool on);
  // `text`: the instruction as the decoder writes it.
  void privileged_reached(const registers& r, std::string text) { privileged_ = privileged_site{r.eip, symbols_.nearest(r.eip), std::move(text)}; }
  const std::optional<privileged_site>& privileged() const { return privileged_; }
  // The guest stopped for good: the end, unless something later says otherwise.
  void spun(stop s) {
    if (!first_exit_) seen_end_ = std::move(s);
  }
  // The guest made an exit that has not come back: it stands, whatever follows.
  bool exited() const { return first_exit_.has_value(); }

  // What to do where the guest now stands: nothing, a return awaited, a handler.
  bool awaits_return_at(uint32_t eip) const { return awaited_ && awaited_->address == eip; }
  bool is_handler(uint32_t eip) const { return handlers_.count(eip) != 0; }
  // The handlers it registered: address to vector.
  const std::map<uint32_t, uint32_t>& handlers() const { return handlers_; }
  const std::optional<stop>& seen_end() const { return seen_end_; }
  std::optional<stop>& seen_end() { return seen_end_; }
  bool awaiting_exit() const { return seen_end_ && seen_end_->reason == stop_reason::exit_hypercall; }
  // The guest's verdict is known: it made its exit hypercall, or test_main
  // returned and the guest spins for good. Only the hypervisor's end line is
  // still to come, which either backend waits for a short grace.
  bool verdict_settled(bool test_returned) const {
    return awaiting_exit() || (seen_end_ && seen_end_->reason == stop_reason::spin && test_returned);
  }

private:
  const symbol_table& symbols_;
  probe& probe_;
  std::map<uint32_t, uint32_t> handlers_; // address to vector
  struct awaited_return {
    uint32_t address; // the instruction after the int 0xDE
    size_t event;     // its hypercall_event in the trace, or npos when the trace was full
    uint32_t esp;     // ESP at the int 0xDE
    bool first_exit;  // the guest's first HV_OP_EXIT: its return undoes it
  };
  std::optional<awaited_return> awaited_;
  std::optional<stop> seen_end_;
  std::optional<privileged_site> privileged_;
  // The guest's first exit: a later one, after a hypervisor booted it
  // again, changes nothing.
  std::optional<stop> first_exit_;
  std::optional<test_chain> chain_;
  static std::optional<uint32_t> read_for_chain(void* self, uint32_t address) { return static_cast<guest_acts*>(self)->probe_.read_word(address); }
};

// A privileged-instruction end that says no place is placed at the site,
// when the end's text names the site's instruction.
void place_privileged(stop& s, const std::optional<privileged_site>& site);

} // namespace tovrask
