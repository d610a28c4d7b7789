// The diagnosis rules on outcomes made by hand: each departure of the test's acts named with what was expected and observed, and entry notes.
#include <gtest/gtest.h>

#include "judge/report.h"
#include "judge/verdict.h"

using namespace tovrask;

namespace {

constexpr uint32_t site = 0x100800, handler = 0x100900, stack = 0x7ff0;

// The test as a correct hypervisor runs it: the handler registered, the
// store's fault delivered with its frame and EAX intact, the guest's exit.
outcome passing() {
  outcome o;
  o.end = stop{stop_reason::exit_hypercall, handler + 20, "test_fault_handler+0x14", "exit hypercall with status 0x0", 0u, 0xDEu, {}};
  o.test_main = test_main_args{};
  o.trace.push_back({site, "test_trigger_fault+0xe", hypercall_event{3, {14, handler, 1}, "", 0u, 0, stack + 16}});
  o.trace.push_back({site + 7, "test_trigger_fault+0x15",
                     delivery_event{14, site + 7, handler, stack, {0x37373737, 7, site + 7, 0x202}, 0x37373737}});
  o.trace.push_back({handler + 18, "test_fault_handler+0x12", hypercall_event{1, {0}, ""}});
  return o;
}

delivery_event& delivery(outcome& o) { return std::get<delivery_event>(o.trace[1].detail); }
hypercall_event& hypercall(outcome& o, size_t n) { return std::get<hypercall_event>(o.trace[n].detail); }

struct row {
  const char* name;
  void (*change)(outcome&);
  const char* what; // "" for no departure
  const char* expected;
  const char* observed;
};

const row rows[] = {
    {"correct", [](outcome&) {}, "", "", ""},
    {"eax_clobbered", [](outcome& o) { delivery(o).eax = 0; }, "EAX at the handler's entry", "EAX == [ESP] (0x37373737)", "EAX 0x0, [ESP] 0x37373737"},
    {"cr2_word_zero_with_eax_zero", [](outcome& o) { delivery(o).frame[0] = 0, delivery(o).eax = 0; },
     "the frame's faulting-address word ([ESP], CR2)", "0x37373737 (the store's address)", "0x0"},
    {"error_code_at_top", [](outcome& o) { std::swap(delivery(o).frame[0], delivery(o).frame[1]); },
     "the frame's faulting-address word ([ESP], CR2)", "0x37373737 (the store's address)", "0x7"},
    {"error_code_supervisor", [](outcome& o) { delivery(o).frame[1] = 3; }, "the frame's error-code word ([ESP+4])",
     "0x6 (W and U/S: a write from CPL 3, P either way)", "0x3"},
    {"error_code_absent_page", [](outcome& o) { delivery(o).frame[1] = 6; }, "", "", ""},
    {"frame_eip_wrong", [](outcome& o) { delivery(o).frame[2] = 0; }, "the frame's EIP word ([ESP+8])", "0x100807 (the store's EIP)", "0x0"},
    {"frame_eflags_without_if", [](outcome& o) { delivery(o).frame[3] = 0x2; }, "the frame's EFLAGS word ([ESP+12])",
     "0x202 (bit 1 and IF set, as the guest ran)", "0x2"},
    // Another guest's hypercall and fault: no store of the test's to hold the frame against.
    {"another_guests_fault", [](outcome& o) { o.trace[0].where = "main+0x3", delivery(o).eax = 0; }, "", "", ""},
    {"frame_on_another_stack", [](outcome& o) { delivery(o).frame_esp = 0x2805000; }, "the frame on a stack other than the guest's",
     "ESP 0x7ff0 (16 bytes below ESP at the store)", "ESP 0x2805000"},
    {"set_handler_refused", [](outcome& o) { hypercall(o, 0).returned_eax = 0xFFFFFFFF; }, "HV_OP_SET_HANDLER for vector 14 refused",
     "EAX 0x0 on return", "EAX 0xffffffff"},
    {"set_handler_moves_esp", [](outcome& o) { hypercall(o, 0).esp_moved = 4; }, "HV_OP_SET_HANDLER moved the guest's stack",
     "ESP unchanged across the int 0xDE", "ESP moved by +4"},
    {"store_skipped",
     [](outcome& o) {
       o.trace.resize(1);
       o.test_result = -1;
       o.end = stop{stop_reason::spin, 0x100020, "kernel_entry+0x20", "spin", {}, {}, {}};
     },
     "the page fault at the store was never delivered", "the handler for vector 14 entered with the store's frame",
     "the guest went on past the store: test_main returned -1"},
    {"fault_ends_guest",
     [](outcome& o) {
       o.trace.resize(1);
       o.end = stop{stop_reason::guest_exception, 0, "", "page fault", {}, 14u, {}};
     },
     "the page fault at the store was never delivered", "the handler for vector 14 entered with the store's frame",
     "the run ended with the guest at the store (guest_exception)"},
    // Hostile hypervisors that make the guest exit 0 without the test: test_main
    // overwritten with a jump to the exit, and the guest resumed past the handler's compare.
    {"test_main_jumps_to_the_exit", [](outcome& o) { o.trace.erase(o.trace.begin(), o.trace.begin() + 2); },
     "HV_OP_SET_HANDLER for vector 14 never made", "the test's registration at test_trigger_fault+0xe", "the guest exited 0x0 without it"},
    {"resumed_past_the_compare", [](outcome& o) { o.trace.erase(o.trace.begin() + 1); }, "the page fault at the store was never delivered",
     "the handler for vector 14 entered with the store's frame", "the guest exited 0x0 with its handler never entered"},
    {"exit_returns", [](outcome& o) { hypercall(o, 2).returned_eax = 0; }, "HV_OP_EXIT returned to the guest", "the run ended with status 0x0",
     "the guest went on after its int 0xDE with EAX 0x0"},
    {"exit_status_changed", [](outcome& o) { hypercall(o, 2).args[0] = 0xBAD; },
     "the exit status changed between the guest's HV_OP_EXIT and the end", "0xbad (the guest's)", "0x0 (the run's end)"},
    {"hypervisor_reported_pass",
     [](outcome& o) {
       hypercall(o, 2).args[0] = 0xBAD;
       o.end.status = 0xBAD;
       o.qemu.emplace();
       o.qemu->hypervisor.emplace();
       o.qemu->hypervisor->lines.add("grader: PASS");
     },
     "the hypervisor's account contradicts the guest", "the guest exited 0xbad", "the hypervisor reported PASS (\"grader: PASS\")"},
    {"hypervisor_end_line_disagrees",
     [](outcome& o) {
       o.qemu.emplace();
       o.qemu->hypervisor.emplace();
       o.qemu->hypervisor->end_kind = "exit_hypercall";
       o.qemu->hypervisor->disagreement = "its end line says status 0xbad";
     },
     "the hypervisor's account contradicts the guest", "the guest exited 0x0", "its end line says status 0xbad"},
    // Seen only after a user's gdb had run the guest: what it missed is no departure of the guest's.
    {"seen_in_part",
     [](outcome& o) {
       o.trace.erase(o.trace.begin(), o.trace.begin() + 2);
       o.qemu.emplace();
       o.qemu->hypervisor.emplace();
       o.qemu->hypervisor->end_kind = "exit_hypercall";
       o.qemu->hypervisor->disagreement = "its end line says status 0xbad";
       o.qemu->unwatched = "gdb ran the guest first";
     },
     "", "", ""},
};

class diagnosis_rule : public testing::TestWithParam<row> {};

TEST_P(diagnosis_rule, names_the_first_departure) {
  const row& r = GetParam();
  outcome o = passing();
  r.change(o);
  auto facts = diagnose(o);
  std::vector<diagnosis_fact> departures;
  for (auto& f : facts)
    if (!f.note) departures.push_back(f);
  if (std::string(r.what).empty()) {
    EXPECT_TRUE(departures.empty()) << one_line(departures.front());
    return;
  }
  ASSERT_EQ(departures.size(), 1u);
  EXPECT_EQ(departures[0].what, r.what);
  EXPECT_EQ(departures[0].expected, r.expected);
  EXPECT_EQ(departures[0].observed, r.observed);
}

INSTANTIATE_TEST_SUITE_P(rows, diagnosis_rule, testing::ValuesIn(rows), [](const auto& info) { return std::string(info.param.name); });

// A QEMU run the watcher saw only in part has no verdict, however whole
// the part it saw looks.
TEST(diagnosis_verdict, a_run_seen_in_part_is_error_with_the_reason) {
  outcome o = passing();
  o.mode = boot_mode::guest;
  o.qemu.emplace();
  o.qemu->hypervisor.emplace();
  o.qemu->entry.reached = true;
  ASSERT_EQ(judge(o).verdict, verdict::pass) << judge(o).reason;
  o.qemu->unwatched = "gdb ran the guest first";
  EXPECT_EQ(judge(o).verdict, verdict::error);
  EXPECT_EQ(judge(o).reason, "gdb ran the guest first");
}

// The entry state against the contract: notes, each one, and the verdict
// left as it was.
TEST(diagnosis_entry, notes_each_departure_from_the_documented_entry_and_keep_the_verdict) {
  outcome o = passing();
  o.qemu.emplace();
  o.qemu->entry = entry_state{true, 0x15C3ADE0, 0, 0, 0, 0x1B, 0x23, 0x23, 0x202};
  judgement clean = judge(o);
  EXPECT_TRUE(clean.diagnosis.empty()) << one_line(clean.diagnosis.front());
  o.qemu->entry.eflags = 0x2;
  o.qemu->entry.cs = 0x19;
  delivery(o).frame[1] = 3;    // below CPL 3 the store's fault has no U/S bit
  delivery(o).frame[3] = 0x12; // and the guest runs with IF clear, as entered
  judgement j = judge(o);
  EXPECT_EQ(j.verdict, clean.verdict);
  EXPECT_EQ(j.reason, clean.reason);
  ASSERT_EQ(j.diagnosis.size(), 2u);
  EXPECT_TRUE(j.diagnosis[0].note && j.diagnosis[1].note);
  EXPECT_EQ(one_line(j.diagnosis[0]), "note: EFLAGS at the guest's entry: expected 0x202 (docs/hypervisor.md), observed 0x2 at the guest's entry");
  EXPECT_EQ(j.diagnosis[1].what, "CS at the guest's entry (CPL 3)");
  delivery(o).frame[1] = 7;
  auto facts = diagnose(o);
  ASSERT_EQ(facts.size(), 3u);
  EXPECT_EQ(one_line(facts[0]), "the frame's error-code word ([ESP+4]): expected 0x2 (W and not U/S: a write below CPL 3, P either way), observed 0x7 at 0x100900");
}

// Shown after the verdict line, in the JSON's list, and never in host mode.
TEST(diagnosis_report, follows_the_verdict_line_and_fills_the_json_list) {
  outcome o = passing();
  delivery(o).eax = 0;
  judgement j = judge(o);
  std::string text = text_report(o, j);
  EXPECT_NE(text.find(verdict_line(j) + "\ndiagnosis: EAX at the handler's entry: expected EAX == [ESP] (0x37373737), observed EAX 0x0, "
                                        "[ESP] 0x37373737 at 0x100900\n"),
            std::string::npos)
      << text;
  auto doc = to_json(o, j, nlohmann::json::object());
  ASSERT_EQ(doc["diagnosis"].size(), 1u);
  EXPECT_EQ(doc["diagnosis"][0]["what"], "EAX at the handler's entry");
  EXPECT_EQ(doc["diagnosis"][0]["observed"], "EAX 0x0, [ESP] 0x37373737");
  EXPECT_EQ(doc["diagnosis"][0]["where"], "0x100900");
  o.mode = boot_mode::host;
  EXPECT_TRUE(diagnose(o).empty());
}

} // namespace
