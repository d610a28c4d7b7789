// The machine's processor is a 486: instructions of later generations raise invalid-opcode where they stand,
// the 486's own run, in both modes.
#include <gtest/gtest.h>

#include "e2e.h"
#include "run/machine.h"
#include "run/patch.h"
#include "judge/verdict.h"

using namespace tovrask;

namespace {

struct row {
  const char* what;
  const char* patch;                // at test_main
  std::optional<uint32_t> ud_at;    // offset of the #UD in test_main; none: the code runs
};

// Each replaces test_main with a few instructions that end in
// "mov eax, -1; ret" where the 486 can run them.
const row rows[] = {
    {"bswap and xadd (486)", "test_main=0fc80fc1c80fc8b8ffffffffc3", std::nullopt},
    {"cmpxchg (486)", "test_main=0fb1c8b8ffffffffc3", std::nullopt},
    {"cmove first (P6)", "test_main=0f44c0b8ffffffffc3", 0},
    {"cmove after a mov (P6)", "test_main=b8ffffffff0f44c0c3", 5},
    {"rdtsc (Pentium)", "test_main=b8ffffffff0f31c3", 5},
    {"cmpxchg8b (Pentium)", "test_main=b8ffffffff0fc70fc3", 5},
    {"mov eax, cr4 (Pentium)", "test_main=b8ffffffff0f20e0c3", 5},
    {"the long nop (P6)", "test_main=b8ffffffff0f1f00c3", 5},
    {"tzcnt (bsf on a 486, BMI here)", "test_main=b8fffffffff30fbcc0c3", 5},
};

TEST(cpu_model, the_guest_runs_on_a_486) {
  for (auto& r : rows) {
    machine_config c;
    c.patches.push_back(parse_patch(r.patch, e2e::kernel().image.symbols()));
    machine m(e2e::kernel(), c);
    const outcome& o = m.run();
    judgement j = judge(o);
    uint32_t test_main = m.symbol("test_main");
    if (!r.ud_at) {
      EXPECT_EQ(o.test_result, -1) << r.what << ": " << j.reason;
      continue;
    }
    EXPECT_EQ(j.verdict, verdict::crash) << r.what;
    EXPECT_EQ(o.end.vector, 6u) << r.what << ": " << j.reason;
    EXPECT_EQ(o.end.eip, test_main + *r.ud_at) << r.what;
    if (*r.ud_at) {
      EXPECT_EQ(m.read(reg::eax), 0xFFFFFFFFu) << r.what << ": the mov before it ran";
    }
  }
}

TEST(cpu_model, host_start_up_reaches_the_test_and_a_later_instruction_faults_there_too) {
  machine_config c;
  c.mode = boot_mode::host;
  machine clean(e2e::kernel(), c);
  EXPECT_EQ(judge(clean.run()).verdict, verdict::host_end);

  c.patches.push_back(parse_patch("test_main=b8ffffffff0f44c0c3", e2e::kernel().image.symbols()));
  machine m(e2e::kernel(), c);
  const outcome& o = m.run();
  judgement j = judge(o);
  EXPECT_EQ(j.verdict, verdict::crash);
  EXPECT_NE(j.reason.find("#UD -> #GP -> #GP -> #DF at test_main+0x5"), std::string::npos) << j.reason;
}

// Machines of one program on one thread share a kept engine and its
// translations: the CMOV's ud2 must not outlive the CMOV, nor a clean run's
// translation let it through.
TEST(cpu_model, a_kept_engine_refuses_what_this_run_holds_only) {
  const char* patches[] = {nullptr, "test_main=0f44c0b8ffffffffc3", nullptr, "test_main=0f44c0b8ffffffffc3", nullptr};
  for (const char* patch : patches) {
    machine_config c;
    if (patch) c.patches.push_back(parse_patch(patch, e2e::kernel().image.symbols()));
    machine m(e2e::kernel(), c);
    EXPECT_EQ(judge(m.run()).verdict, patch ? verdict::crash : verdict::pass) << (patch ? patch : "clean");
  }
}

} // namespace
