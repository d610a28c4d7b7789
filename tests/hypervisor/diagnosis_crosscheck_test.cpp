// The diagnosis of every fault kind and of the fixture hypervisors, the same on the in-process model, the PC and QEMU.
#include <gtest/gtest.h>

#include <set>

#include "guest/hv_fault.h"
#include "judge/report.h"
#include "judge/verdict.h"
#include "request/carry_out.h"
#include "request/hypervisor_boot.h"

using namespace tovrask;

namespace {

request::options options_for(const char* backend, const std::string& fault, std::optional<std::string> hypervisor = std::nullopt) {
  request::options o;
  o.image = TOVRASK_IMAGE;
  o.backend_name = backend;
  o.hv_fault = fault;
  o.timeout = 60;
  o.hypervisor = std::move(hypervisor);
  return o;
}

judgement judged(const request::options& o) {
  program p = request::checked_image(o);
  return judge(request::run_on_backend(o, p).out);
}

// The departure and the notes, one line each, as the report prints them.
std::vector<std::string> lines_of(const judgement& j) { return diagnosis_notes(j); }

// What each kind does to the guest, in the diagnosis's words: its departure
// ("" where the guest cannot see one), and where docs/machine.md quotes them
// the departure's expected and observed values. Every kind has its row.
struct kind_row {
  const char* kind;
  const char* departure;
  const char* expected = "";
  const char* observed = "";
};
const kind_row kinds[] = {
    {"none", ""},
    {"eax-clobbered", "EAX at the handler's entry"},
    {"error-code-at-top", "the frame's faulting-address word ([ESP], CR2)", "", "0x7"},
    {"store-skipped", "the page fault at the store was never delivered"},
    {"page-writable", "the store at 0x37373737 took no page fault"}, // told from store-skipped by the processor's own fault
    {"exit-returns", "HV_OP_EXIT returned to the guest"},
    {"set-handler-moves-esp", "HV_OP_SET_HANDLER moved the guest's stack", "", "ESP moved by +4"},
    {"fault-ends-guest", "the page fault at the store was never delivered"},
    {"set-handler-ignored", "the page fault at the store was never delivered"},
    {"frame-eip-wrong", "the frame's EIP word ([ESP+8])", "", "0x0"},
    // The guest reads none of the registers it clobbers: the processor's
    // own registers at the store against the handler's tell.
    {"registers-clobbered", "EBX at the handler's entry", "0x2000 (as at the store)", "0xdeadbeef"},
    // The guest exits with the one status the loss gives.
    {"exit-status-lost", ""},
};

const diagnosis_fact* departure_in(const judgement& j) {
  for (auto& f : j.diagnosis)
    if (!f.note) return &f;
  return nullptr;
}

std::string departure_of(const judgement& j) { return departure_in(j) ? departure_in(j)->what : ""; }

TEST(DiagnosisCrosscheck, EveryFaultKindIsExplainedTheSameThreeWays) {
  std::set<std::string> covered;
  for (auto& r : kinds) covered.insert(r.kind);
  for (auto& k : hv_faults()) EXPECT_TRUE(covered.count(std::string(k.name))) << k.name << " has no row";
  for (auto& r : kinds) {
    SCOPED_TRACE(r.kind);
    judgement model = judged(options_for("machine", r.kind));
    EXPECT_EQ(departure_of(model), r.departure);
    if (auto* d = departure_in(model)) {
      if (*r.expected) EXPECT_EQ(d->expected, r.expected);
      if (*r.observed) EXPECT_EQ(d->observed, r.observed);
    }
    // The reference hypervisor enters the guest as documented: no notes.
    for (auto& f : model.diagnosis) EXPECT_FALSE(f.note) << one_line(f);
    auto pc = options_for("machine", r.kind);
    pc.hypervisor = request::hypervisor_of(pc);
    EXPECT_EQ(lines_of(judged(pc)), lines_of(model)) << "on the PC";
    EXPECT_EQ(lines_of(judged(options_for("qemu", r.kind))), lines_of(model)) << "on QEMU";
  }
}

// Hypervisors of other designs: the contract's entry state, held against
// theirs as notes that leave the verdict PASS, and deepframe's seven-word
// frame, whose fourth word is CS where the contract puts EFLAGS; taskgate
// gives its guest IOPL 1, for its ring 1; apic enters it as the contract
// has it.
struct fixture_row {
  const char* name;
  std::vector<std::string> lines;
};
const fixture_row fixtures[] = {
    {"shifted",
     {"note: EFLAGS at the guest's entry: expected 0x202 (docs/hypervisor.md), observed 0x2 at the guest's entry",
      "note: CS at the guest's entry (CPL 3): expected 0x1b (docs/hypervisor.md), observed 0x19 at the guest's entry",
      "note: DS at the guest's entry: expected 0x23 (docs/hypervisor.md), observed 0x21 at the guest's entry",
      "note: SS at the guest's entry: expected 0x23 (docs/hypervisor.md), observed 0x21 at the guest's entry"}},
    {"deepframe",
     {"diagnosis: the frame's EFLAGS word ([ESP+12]): expected 0x202 (bit 1 and IF set, as the guest ran), observed 0x22 at test_fault_handler",
      "note: CS at the guest's entry (CPL 3): expected 0x1b (docs/hypervisor.md), observed 0x22 at the guest's entry",
      "note: DS at the guest's entry: expected 0x23 (docs/hypervisor.md), observed 0x2a at the guest's entry",
      "note: SS at the guest's entry: expected 0x23 (docs/hypervisor.md), observed 0x2a at the guest's entry"}},
    {"taskgate", {"note: EFLAGS at the guest's entry: expected 0x202 (docs/hypervisor.md), observed 0x1002 at the guest's entry"}},
    // The higher half, no identity map and the APIC's ticks in the guest leave nothing the guest can tell.
    {"apic", {}},
};

TEST(DiagnosisCrosscheck, FixtureHypervisorsAreDiagnosedTheSameOnBothBackends) {
  for (auto& r : fixtures) {
    std::string hv = std::string(FIXTURE_HV_DIR) + "/" + r.name + ".elf";
    for (const char* backend : {"machine", "qemu"}) {
      SCOPED_TRACE(std::string(r.name) + " on " + backend);
      judgement j = judged(options_for(backend, "none", hv));
      EXPECT_EQ(j.verdict, verdict::pass) << j.reason;
      EXPECT_EQ(lines_of(j), r.lines);
    }
  }
}

} // namespace
