// Host-mode verdicts from the outcome: where the run spun, what the log and the screen hold, whether test_main ran.
#include <gtest/gtest.h>

#include "screen/fatal_screen.h"
#include "judge/verdict.h"

using namespace tovrask;

namespace {

// Which text the loop below paints on the screen; blank paints nothing and leaves 4000 zero bytes.
enum class shown { blank, double_fault, kernel_return };

// One finished host run as the judge would see it, with the verdict and the piece of its reason
// expected. A row's started and returned are separate, since a run can enter test_main and spin
// before it returns.
struct row {
  const char* name;
  stop_reason reason;
  const char* where;
  std::vector<std::string> log;
  shown screen;
  bool started, returned;
  verdict expected;
  const char* because; // part of the reason
  bool on_qemu = false; // QEMU counts no instructions, and a run that ended by itself has no place
  const char* never = nullptr; // text the reason must not hold
};

// These must stay above the table: objects in one file are initialised in order of definition, and
// the rows copy both strings into their logs.
const std::string banner(banner_line), df(double_fault_line);

// The first row holds all the evidence for host_end: the spin in the handler, the banner, the
// handler's text and its screen. The rows after it take away one piece at a time: no banner gives
// crash, while a missing text or a wrong screen gives error.
const row rows[] = {
    {"the expected end", stop_reason::spin, "double_fault_handler+0x2a", {banner, df}, shown::double_fault, true, false, verdict::host_end,
     "the double-fault screen after the banner"},
    {"a fault before the banner", stop_reason::spin, "double_fault_handler+0x2a", {df}, shown::double_fault, true, false, verdict::crash,
     "before the test's banner"},
    {"a fault before test_main", stop_reason::spin, "double_fault_handler+0x2a", {df}, shown::double_fault, false, false, verdict::crash,
     "before the test's banner"},
    {"the handler without its text", stop_reason::spin, "double_fault_handler+0x2a", {banner}, shown::double_fault, true, false,
     verdict::error, "without its text on the simulator log"},
    {"the handler without the screen", stop_reason::spin, "double_fault_handler+0x2a", {banner, df}, shown::blank, true, false,
     verdict::error, "without the double-fault screen"},
    {"the screen painted for the other end", stop_reason::spin, "double_fault_handler+0x2a", {banner, df}, shown::kernel_return, true,
     false, verdict::error, "without the double-fault screen"},
    {"test_main returned", stop_reason::spin, "kernel_entry+0x4d", {banner, std::string(fail_line)}, shown::kernel_return, true, true,
     verdict::fail, "logged and test_main returned -1: the kernel-return screen"},
    {"a panic before the test", stop_reason::spin, "spin_forever", {"boom", "boom"}, shown::blank, false, false, verdict::error,
     "before test_main ran"},
    {"a panic in the test", stop_reason::spin, "spin_forever", {banner, "boom", "boom"}, shown::blank, true, false, verdict::error,
     "without a verdict"},
    {"a triple fault", stop_reason::triple_fault, "test_trigger_fault+0xe", {banner}, shown::blank, true, false, verdict::crash,
     "triple"},
    {"memory the PC lacks", stop_reason::unmapped_access, "x", {banner}, shown::blank, true, false, verdict::crash, "at x"},
    {"the budget", stop_reason::instruction_limit, "x", {banner}, shown::blank, true, false, verdict::timeout, "after 0 instructions"},
    {"the clock", stop_reason::time_limit, "x", {}, shown::blank, false, false, verdict::timeout, "after 0 instructions"},
    {"the clock on QEMU", stop_reason::time_limit, "busy+0x3", {banner}, shown::blank, true, false, verdict::timeout, "detail at busy+0x3",
     true, "instructions"},
    {"the clock on QEMU before the entry", stop_reason::time_limit, "", {}, shown::blank, false, false, verdict::timeout, "detail", true,
     " at"},
    {"QEMU ended by itself", stop_reason::guest_exception, "", {banner}, shown::blank, true, false, verdict::crash, "detail", true, " at"},
};

TEST(host_verdict, each_end_of_a_host_run) {
  for (auto& r : rows) {
    // A fresh outcome for each row, so nothing carries over. Its instruction count stays at the
    // default, hence "after 0 instructions" in the two limit rows off QEMU.
    outcome o;
    o.mode = boot_mode::host;
    o.end.reason = r.reason;
    o.end.where = r.where;
    // The triple-fault row looks for "triple" in the reason, and the QEMU rows look for "detail",
    // so this text has to reach the reason the judge writes.
    o.end.detail = r.reason == stop_reason::triple_fault ? "triple fault (...)" : "detail";
    o.log = r.log;
    o.screen = r.screen == shown::double_fault  ? fatal_paint_bytes(double_fault_screen_text)
               : r.screen == shown::kernel_return ? fatal_paint_bytes(kernel_return_screen_text)
                                                  : std::vector<uint8_t>();
    // Paint stops short of the full 80 by 25 cells of two bytes: the double-fault text fills 3976
    // bytes, so 24 zero bytes follow it.
    o.screen.resize(4000, 0);
    if (r.started) o.test_main = test_main_args{0x9000, 1, 0x105000, 0x105004, {"kernel"}};
    if (r.returned) o.test_result = -1;
    // Matches just the two panic rows, whose logs end in "boom". The size test comes first because
    // back() on an empty log, as in the clock rows, is undefined.
    if (r.log.size() > 1 && r.log.back() == "boom") o.panic_message = "boom";
    // An empty record is enough: its presence marks the run as QEMU's.
    if (r.on_qemu) o.qemu.emplace();
    judgement j = judge(o);
    EXPECT_EQ(j.verdict, r.expected) << r.name << ": " << j.reason;
    EXPECT_NE(j.reason.find(r.because), std::string::npos) << r.name << ": " << j.reason;
    // Catches a reason that quotes a count or a place the run does not have, such as " at"
    // followed by an empty name.
    if (r.never) {
      EXPECT_EQ(j.reason.find(r.never), std::string::npos) << r.name << ": " << j.reason;
    }
  }
}

TEST(host_verdict, host_end_exits_0_and_is_named_for_what_it_is) {
  EXPECT_EQ(exit_code_of(verdict::host_end), 0);
  EXPECT_EQ(name_of(verdict::host_end), "HOST-END");
}

// The same outcome in guest mode is judged as a guest run: no host end there.
TEST(host_verdict, the_double_fault_spin_is_no_verdict_in_guest_mode) {
  // The evidence matches the first host row, but mode keeps its default instead of being set to
  // host.
  outcome o;
  o.end.reason = stop_reason::spin;
  o.end.where = "double_fault_handler+0x2a";
  o.log = {banner, df};
  o.screen = fatal_paint_bytes(double_fault_screen_text);
  o.test_main = test_main_args{0, 2, 0, 0, {}};
  EXPECT_EQ(judge(o).verdict, verdict::error);
}

// Here bytes is copies times twice the text's length, as each character takes a cell of two bytes.
struct paint_row {
  std::string_view text;
  size_t copies, bytes;
};

TEST(host_verdict, fatal_paint_copies_while_a_further_copy_ends_before_the_screen_end) {
  // A copy must end strictly before byte 4000. For "x", copy 1999 ends at 3998 and is painted,
  // while copy 2000 would end at exactly 4000 and is not. For the 14-character text, copy 143
  // would end at 4004.
  const paint_row rows[] = {{double_fault_screen_text, 142, 3976}, {kernel_return_screen_text, 83, 3984}, {"x", 1999, 3998}};
  for (auto& r : rows) {
    auto b = fatal_paint_bytes(r.text);
    EXPECT_EQ(b.size(), r.bytes) << r.text;
    EXPECT_EQ(b.size() / (2 * r.text.size()), r.copies) << r.text;
    // The odd byte of a cell is its attribute; the character comes first.
    EXPECT_EQ(b[1], 0x0D);
  }
  EXPECT_TRUE(fatal_paint_bytes("").empty());
  auto screen = fatal_paint_bytes(double_fault_screen_text);
  // Fills the 24 bytes after the last copy with something other than zero: recognition must not
  // depend on what the paint left untouched.
  screen.resize(4000, 0x41);
  EXPECT_EQ(recognise_fatal_screen(screen), fatal_screen::double_fault);
  // Byte 3948 is where copy 142 starts, after 141 copies of 28 bytes, so a comparison that stopped
  // at the earlier copies would miss the change.
  screen[2 * 14 * 141] = 'd'; // one character of the last copy
  EXPECT_EQ(recognise_fatal_screen(screen), fatal_screen::none);
}

} // namespace
