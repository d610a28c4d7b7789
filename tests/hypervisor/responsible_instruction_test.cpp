// The hypervisor's instruction a failing run's diagnosis names: each fault kind of the reference hypervisor on the PC, held against its source line.
#include <gtest/gtest.h>

#include <fstream>

#include "judge/report.h"
#include "judge/verdict.h"
#include "request/carry_out.h"
#include "request/hypervisor_boot.h"
#include "request/responsible.h"

using namespace tovrask;

namespace {

request::options on_the_pc(const std::string& fault) {
  request::options o;
  o.image = TOVRASK_IMAGE;
  o.hv_fault = fault;
  o.timeout = 60;
  o.hypervisor = TOVRASK_HV;
  return o;
}

judgement named(const request::options& o) {
  program p = request::checked_image(o);
  judgement j = judge(request::run_on_backend(o, p).out);
  request::name_responsible(o, p, j);
  return j;
}

const diagnosis_fact* departure_in(const judgement& j) {
  for (auto& f : j.diagnosis)
    if (!f.note) return &f;
  return nullptr;
}

// "path:line" as the line table names it: that line of the file.
std::string line_at(const std::string& source) {
  const size_t colon = source.rfind(':');
  if (colon == std::string::npos) return "";
  std::ifstream in(source.substr(0, colon));
  std::string line;
  for (int n = std::stoi(source.substr(colon + 1)); n > 0 && std::getline(in, line); --n) {
  }
  return line;
}

// Each kind the guest sees: the function the instruction is in, the code on
// its source line, and the instruction that carried the value on to the
// guest ("" where the hypervisor wrote it where the guest reads it).
struct kind_row {
  const char* kind;
  const char* function;
  const char* code;
  const char* carried_by;
};
const kind_row kinds[] = {
    {"eax-clobbered", "hv::deliver(", "f.eax = 0", "trap_common+"},            // the trap frame's EAX, popped at the return
    {"error-code-at-top", "hv::deliver(", "to[n] = frame[n]", ""},            // the frame writer
    {"frame-eip-wrong", "hv::deliver(", "to[n] = frame[n]", ""},              // a 0 over a 0 before it is still its store
    {"store-skipped", "hv::guest_exception(", "f.eip += i.size", "trap_common+"}, // the return EIP past the store, and the iret
};

TEST(ResponsibleInstruction, EachFaultKindNamesTheHypervisorsOwnCode) {
  for (auto& r : kinds) {
    SCOPED_TRACE(r.kind);
    judgement j = named(on_the_pc(r.kind));
    auto* d = departure_in(j);
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(d->responsible) << one_line(*d);
    const auto& by = *d->responsible;
    EXPECT_TRUE(by.where.starts_with(r.function)) << by.where;
    EXPECT_NE(line_at(by.source).find(r.code), std::string::npos) << by.source << ": " << line_at(by.source);
    if (*r.carried_by) EXPECT_NE(by.carried_by.find(r.carried_by), std::string::npos) << by.carried_by;
    else EXPECT_EQ(by.carried_by, "");
    EXPECT_GT(by.count, 0u);
    // In every form the diagnosis takes.
    EXPECT_NE(one_line(*d).find("the hypervisor's instruction: " + responsible_text(by)), std::string::npos);
    auto json = to_json(j.diagnosis);
    EXPECT_EQ(json[0]["responsible"]["where"], by.where);
    EXPECT_EQ(json[0]["responsible"]["instruction_count"], by.count);
  }
}

// A run that passes, a departure with no one instruction behind it, and a
// run with no hypervisor image to replay name nothing.
TEST(ResponsibleInstruction, OnlyAFailingReplayableRunIsNamed) {
  EXPECT_FALSE(departure_in(named(on_the_pc("none"))));
  judgement clobbered = named(on_the_pc("registers-clobbered")); // PASS: the guest reads none of them
  ASSERT_NE(departure_in(clobbered), nullptr);
  EXPECT_FALSE(departure_in(clobbered)->responsible);
  auto ignored = on_the_pc("set-handler-ignored");
  judgement spins = named(ignored);
  ASSERT_NE(departure_in(spins), nullptr);
  EXPECT_FALSE(departure_in(spins)->responsible) << one_line(*departure_in(spins));
  auto model = on_the_pc("eax-clobbered");
  model.hypervisor.reset(); // the in-process model: no hypervisor code of its own
  judgement m = named(model);
  ASSERT_NE(departure_in(m), nullptr);
  EXPECT_FALSE(departure_in(m)->responsible);
}

} // namespace
