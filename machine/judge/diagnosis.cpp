// The diagnosis of a run under a hypervisor: the test's expected acts as a table, each compared with what the guest met.
#include "judge/diagnosis.h"

#include <array>
#include <functional>

#include "core/hex.h"
#include "judge/guest_acts.h"
#include "judge/hv_end.h"

namespace tovrask {

namespace {

// The test kernel's own acts (kernel/test/test_trigger.S): the handler for
// the page fault is registered by the int 0xDE at test_trigger_fault+0xe,
// then `mov $0x37373737, %eax` (5 bytes) and the store `mov %eax, (%eax)`
// follow it (2 bytes). Another guest's fault is not the test's: its frame
// is not held against the store.
constexpr uint32_t fault_word = 0x37373737, page_fault_vector = 14;
constexpr uint32_t store_after_hypercall = 2 + 5;
constexpr std::string_view test_site = "test_trigger_fault+0xe", store_site = "test_trigger_fault+0x15";
// Intel SDM vol. 3, 4.7: the page-fault error code's present (P), write (W) and user (U/S) bits.
constexpr uint32_t pf_present = 1, pf_write = 2, pf_user = 4;
constexpr uint32_t eflags_reserved = 0x2, eflags_if = 0x200;
constexpr uint32_t frame_bytes = 16; // the faulting address, the error code, EIP, EFLAGS
// The entry contract (docs/hypervisor.md, "The guest").
constexpr uint32_t guest_magic = 0x15C3ADE0, entry_eflags = 0x202, entry_cs = 0x1B, entry_data = 0x23;

// What the guest met, gathered once from the trace and the end.
struct seen {
  const outcome& o;
  const trace_event* set_handler = nullptr; // HV_OP_SET_HANDLER for vector 14
  const trace_event* delivery = nullptr;    // the first delivery to a handler of vector 14
  const trace_event* exit = nullptr;        // the guest's first HV_OP_EXIT
  std::optional<int32_t> test_result;
  bool interrupts_on = true;                // the guest's interrupt flag at the store
  const entry_state* entry = nullptr;       // where a backend read it
  const hypervisor_report* hv = nullptr;

  uint32_t store_eip() const { return set_handler->eip + store_after_hypercall; }
  bool the_tests_store() const { return set_handler && set_handler->where == test_site; }
  unsigned guest_cpl() const { return entry ? entry->cs & 3 : 3; }
};

const hypercall_event* hypercall(const trace_event* e) { return e ? std::get_if<hypercall_event>(&e->detail) : nullptr; }

seen gather(const outcome& o) {
  seen s{o};
  if (o.qemu && o.qemu->entry.reached) s.entry = &o.qemu->entry;
  if (o.hosted && o.hosted->guest_entry.reached) s.entry = &o.hosted->guest_entry;
  // As it was entered (an entry against the contract is a note of its own), until a cli or sti.
  if (s.entry) s.interrupts_on = (s.entry->eflags & eflags_if) != 0;
  s.hv = o.qemu && o.qemu->hypervisor ? &*o.qemu->hypervisor : o.hosted && o.hosted->hypervisor ? &*o.hosted->hypervisor : nullptr;
  for (auto& e : o.trace) {
    if (auto* h = std::get_if<hypercall_event>(&e.detail)) {
      if (h->operation == hv_op_set_handler && !h->args.empty() && h->args[0] == page_fault_vector && !s.set_handler) s.set_handler = &e;
      if (h->operation == hv_op_exit && !s.exit) s.exit = &e;
    } else if (auto* d = std::get_if<delivery_event>(&e.detail)) {
      if (d->vector == page_fault_vector && s.set_handler && !s.delivery) s.delivery = &e;
    } else if (auto* m = std::get_if<emulated_event>(&e.detail)) {
      if (!s.set_handler) s.interrupts_on = m->interrupts_on; // the store follows the registration at once
    }
  }
  s.test_result = o.test_result;
  return s;
}

using fact = std::optional<diagnosis_fact>;
fact departure(std::string what, std::string expected, std::string observed, std::string where) {
  return diagnosis_fact{std::move(what), std::move(expected), std::move(observed), std::move(where)};
}
fact searched(fact f, culprit_search c) {
  if (f) f->search = std::move(c);
  return f;
}
std::string moved(int32_t by) { return (by > 0 ? "+" : "") + std::to_string(by); }

// A guest whose test began and ended by its exit without the test's own
// registration never ran the test: whatever ran instead is not the test.
fact set_handler_made(const seen& s) {
  const stop& e = s.o.end;
  if (s.set_handler || !s.o.test_main || e.reason != stop_reason::exit_hypercall) return {};
  return departure("HV_OP_SET_HANDLER for vector 14 never made", "the test's registration at " + std::string(test_site),
                   "the guest exited " + (e.status ? hex(*e.status) : std::string("without a status")) + " without it", e.where);
}

fact set_handler_returned(const seen& s) {
  auto* h = hypercall(s.set_handler);
  if (!h) return {};
  if (h->returned_eax && *h->returned_eax != 0)
    return departure("HV_OP_SET_HANDLER for vector 14 refused", "EAX 0x0 on return", "EAX " + hex(*h->returned_eax), s.set_handler->where);
  if (h->esp_moved != 0)
    return departure("HV_OP_SET_HANDLER moved the guest's stack", "ESP unchanged across the int 0xDE", "ESP moved by " + moved(h->esp_moved),
                     s.set_handler->where);
  return {};
}

// The store faulted and no handler ran: where the guest went on. Where the
// processor was watched at the store, a store that took no fault at all is
// the hypervisor's mapping, not its delivery.
fact never_delivered(const seen& s) {
  if (!s.the_tests_store() || s.delivery) return {};
  if (s.o.chain && !s.o.chain->store_faulted && s.o.chain->acts.size() >= 2)
    return departure("the store at 0x37373737 took no page fault", "a page fault at the store: the word not writable by the guest",
                     s.test_result ? "the store went through: test_main returned " + std::to_string(*s.test_result) : "the store went through",
                     std::string(store_site));
  const std::string what = "the page fault at the store was never delivered";
  const std::string expected = "the handler for vector 14 entered with the store's frame";
  const culprit_search past{culprit_search::kind::return_past_store, "", 0, 0, s.store_eip()};
  if (s.test_result)
    return searched(departure(what, expected, "the guest went on past the store: test_main returned " + std::to_string(*s.test_result), std::string(store_site)),
                    past);
  const stop& e = s.o.end;
  if (e.reason == stop_reason::spin) return departure(what, expected, "the guest spins", e.where.empty() ? hex(e.eip) : e.where);
  if (e.reason == stop_reason::exit_hypercall)
    return departure(what, expected, "the guest exited " + (e.status ? hex(*e.status) : std::string("without a status")) + " with its handler never entered",
                     e.where.empty() ? hex(e.eip) : e.where);
  return departure(what, expected, "the run ended with the guest at the store (" + std::string(name_of(e.reason)) + ")", std::string(store_site));
}

// Each word of the frame against the fault the store took, then EAX against
// the word the handler compares it with.
fact frame_words(const seen& s) {
  if (!s.delivery || !s.the_tests_store()) return {};
  auto& d = std::get<delivery_event>(s.delivery->detail);
  std::string at = d.handler_where.empty() ? hex(d.handler) : d.handler_where;
  if (d.frame.size() < 4) return {};
  // The page may be read-only or absent (P either way): a write it is, from the guest's CPL.
  uint32_t error = pf_write | (s.guest_cpl() == 3 ? pf_user : 0);
  struct word_rule {
    const char* what;
    uint32_t expected, observed, mask;
    const char* why;
  };
  const std::array<word_rule, 4> words{{
      {"the frame's faulting-address word ([ESP], CR2)", fault_word, d.frame[0], ~0u, "the store's address"},
      {"the frame's error-code word ([ESP+4])", error, d.frame[1], ~pf_present,
       s.guest_cpl() == 3 ? "W and U/S: a write from CPL 3, P either way" : "W and not U/S: a write below CPL 3, P either way"},
      {"the frame's EIP word ([ESP+8])", s.store_eip(), d.frame[2], ~0u, "the store's EIP"},
      {"the frame's EFLAGS word ([ESP+12])", eflags_reserved | (s.interrupts_on ? eflags_if : 0), d.frame[3], eflags_reserved | eflags_if,
       s.interrupts_on ? "bit 1 and IF set, as the guest ran" : "bit 1 set and IF clear, as the guest ran"},
  }};
  for (uint32_t n = 0; n < words.size(); ++n)
    if (auto& w = words[n]; (w.observed & w.mask) != w.expected)
      return searched(departure(w.what, hex(w.expected) + " (" + w.why + ")", hex(w.observed), at),
                      {culprit_search::kind::frame_word, "", d.frame_esp + 4 * n, d.handler, s.store_eip()});
  if (d.eax != d.frame[0])
    return searched(
        departure("EAX at the handler's entry", "EAX == [ESP] (" + hex(d.frame[0]) + ")", "EAX " + hex(d.eax) + ", [ESP] " + hex(d.frame[0]), at),
        {culprit_search::kind::register_at_handler, "EAX", 0, d.handler, s.store_eip()});
  // The store leaves ESP where the SET_HANDLER left it; the frame's four
  // words go just below, on the guest's own stack.
  auto* h = hypercall(s.set_handler);
  if (h->esp) {
    uint32_t below = *h->esp + static_cast<uint32_t>(h->esp_moved) - frame_bytes;
    if (d.frame_esp != below)
      return departure("the frame on a stack other than the guest's", "ESP " + hex(below) + " (16 bytes below ESP at the store)",
                       "ESP " + hex(d.frame_esp), at);
  }
  return {};
}

// The registers the handler found against the processor's at the store: a
// delivery moves ESP to the frame and leaves the rest as the store had
// them (EAX is frame_words' own).
fact registers_kept(const seen& s) {
  if (!s.delivery || !s.the_tests_store() || !s.o.chain || !s.o.chain->register_changed) return {};
  const auto& c = *s.o.chain->register_changed;
  const auto& d = std::get<delivery_event>(s.delivery->detail);
  return searched(departure(c.name + " at the handler's entry", hex(c.at_store) + " (as at the store)", hex(c.at_handler),
                            d.handler_where.empty() ? hex(d.handler) : d.handler_where),
                  {culprit_search::kind::register_at_handler, c.name, 0, d.handler, s.store_eip()});
}

fact exit_kept(const seen& s) {
  auto* h = hypercall(s.exit);
  if (!h || h->args.empty()) return {};
  if (h->returned_eax)
    return departure("HV_OP_EXIT returned to the guest", "the run ended with status " + hex(h->args[0]),
                     "the guest went on after its int 0xDE with EAX " + hex(*h->returned_eax), s.exit->where);
  const stop& e = s.o.end;
  if (e.reason == stop_reason::exit_hypercall && e.status && *e.status != h->args[0])
    return departure("the exit status changed between the guest's HV_OP_EXIT and the end", hex(h->args[0]) + " (the guest's)",
                     hex(*e.status) + " (the run's end)", s.exit->where);
  return {};
}

// The hypervisor's account against the guest's: its end line and debug-exit
// code, or another hypervisor's own PASS or FAIL.
fact account_kept(const seen& s) {
  if (!s.hv) return {};
  auto* h = hypercall(s.exit);
  std::string guest = h && !h->args.empty() ? "the guest exited " + hex(h->args[0]) : "the guest: " + s.o.end.detail;
  if (!s.hv->disagreement.empty()) return departure("the hypervisor's account contradicts the guest", guest, s.hv->disagreement, "");
  if (!h || h->args.empty() || s.hv->end_kind) return {};
  for (auto& line : s.hv->lines) {
    bool says_pass = line.find("PASS") != std::string::npos, says_fail = line.find("FAIL") != std::string::npos;
    if (says_pass != says_fail && says_pass != (h->args[0] == 0))
      return departure("the hypervisor's account contradicts the guest", guest,
                       std::string("the hypervisor reported ") + (says_pass ? "PASS" : "FAIL") + " (\"" + line + "\")", "");
  }
  return {};
}

// The test's acts in their order: the first that departs is the diagnosis.
const std::array<std::function<fact(const seen&)>, 7> chain{set_handler_made, set_handler_returned, never_delivered, frame_words,
                                                            registers_kept, exit_kept, account_kept};

void entry_notes(const seen& s, std::vector<diagnosis_fact>& out) {
  if (!s.entry) return;
  const entry_state& e = *s.entry;
  struct entry_rule {
    const char* what;
    uint32_t expected, observed;
  };
  const std::array<entry_rule, 5> rules{{
      {"EAX at the guest's entry", guest_magic, e.eax},
      {"EFLAGS at the guest's entry", entry_eflags, e.eflags},
      {"CS at the guest's entry (CPL 3)", entry_cs, e.cs},
      {"DS at the guest's entry", entry_data, e.ds},
      {"SS at the guest's entry", entry_data, e.ss},
  }};
  for (auto& r : rules)
    if (r.expected != r.observed) out.push_back({r.what, hex(r.expected) + " (docs/hypervisor.md)", hex(r.observed), "the guest's entry", true});
}

} // namespace

std::vector<diagnosis_fact> diagnose(const outcome& o) {
  if (judged_as_the_pc(o)) {
    outcome guest = o;
    judged_from_the_guest(guest);
    return diagnose(guest);
  }
  if (o.mode == boot_mode::host) return {};
  // A run seen only in part departs from nothing the watcher could name.
  if (o.qemu && !o.qemu->unwatched.empty()) return {};
  seen s = gather(o);
  std::vector<diagnosis_fact> out;
  for (auto& rule : chain)
    if (auto f = rule(s)) {
      out.push_back(std::move(*f));
      break;
    }
  entry_notes(s, out);
  return out;
}

std::string responsible_text(const responsible_instruction& r) {
  return hex8(r.eip) + " " + r.where + (r.source.empty() ? "" : " at " + r.source) + " (instruction count " + std::to_string(r.count) + (r.carried_by.empty() ? "" : ", carried on by " + r.carried_by) +
         ")";
}

std::string one_line(const diagnosis_fact& f) {
  return (f.note ? "note: " : "") + f.what + ": expected " + f.expected + ", observed " + f.observed + (f.where.empty() ? "" : " at " + f.where) +
         (f.responsible ? "; the hypervisor's instruction: " + responsible_text(*f.responsible) : "");
}

} // namespace tovrask
