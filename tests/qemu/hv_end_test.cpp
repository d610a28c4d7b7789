// The hypervisor's end line read from COM1's text and held against the guest's own last act: agreement, each kind of disagreement.
#include <gtest/gtest.h>

#include "judge/hv_end.h"

using namespace tovrask;

namespace {

// Ends in CR LF where most lines below end in a bare LF; both endings are accepted, and neither
// the CR nor the "tovrask-hv: " prefix reaches the kept lines. Putting it in front of a text makes
// that text the reference hypervisor's.
const std::string start = "tovrask-hv: guest entry 0x1009e4 at CPL 3\r\n";

// The detail knows two statuses only: 0 gives "0x0" and any other value gives "0xbad". Pass 0 or
// 0xbad; another status would carry a detail that contradicts its status field.
stop seen_exit(uint32_t status) { return stop{stop_reason::exit_hypercall, 0x1028f7, "test_fault_handler+0x13", "exit hypercall with status " + (status ? std::string("0xbad") : "0x0"), status, 0xDE, {}}; }
// The detail names the symbol while the hypervisor's line names the address, so agreement on a
// spin rests on 0x200000 in both and not on equal text. No status is set, so the status check in
// the table below compares two empty values.
stop seen_spin() { return stop{stop_reason::spin, 0x200000, "_start", "spin at _start", {}, {}, {}}; }

// One text exercises the whole reader: a foreign line between reference lines is left out, the
// prefix is stripped from the others, and the kind and the text of an end line are split at the
// colon after the kind.
TEST(HvEnd, TheLinesAndTheDebugExitCodeAreRead) {
  auto r = read_hypervisor_report(start + "noise from the BIOS\ntovrask-hv: end spin: spin at 0x200000\r\ntovrask-hv: end exit_hypercall: late\n", 43);
  EXPECT_EQ(r.lines.kept(), (std::vector<std::string>{"guest entry 0x1009e4 at CPL 3", "end spin: spin at 0x200000", "end exit_hypercall: late"}));
  EXPECT_EQ(r.end_kind, "spin") << "the first end line counts";
  EXPECT_EQ(r.end_text, "spin at 0x200000");
  // The exit status is twice the code plus one, so 43 gives (43 - 1) / 2 = 21, which is 0x15.
  EXPECT_EQ(r.exit_code, 0x15u);
  EXPECT_FALSE(read_hypervisor_report(start, 0).exit_code) << "an even status is not the device's";
  EXPECT_FALSE(read_hypervisor_report(start, std::nullopt).exit_code);
}

// Another hypervisor's COM1, with no line of the reference's: every line
// kept as it stands, bounded in count and length, no end read from them.
TEST(HvEnd, AnotherHypervisorsLinesAreKeptWhole) {
  auto r = read_hypervisor_report("other: entered\r\nother: end exit_hypercall: exit hypercall with status 0x0\n", 99);
  EXPECT_EQ(r.lines.kept(), (std::vector<std::string>{"other: entered", "other: end exit_hypercall: exit hypercall with status 0x0"}));
  // The second line contains "end exit_hypercall:", but without the reference's prefix at its
  // start it is no end line.
  EXPECT_FALSE(r.end_kind);
  EXPECT_EQ(r.exit_code, 0x31u);
  // Both dimensions have to exceed their bounds for the checks below to mean anything: 100 lines
  // against max_foreign_lines, and 1000 bytes a line against max_foreign_line_bytes. Raising
  // either bound past these numbers breaks the test.
  std::string flood;
  for (int i = 0; i < 100; ++i) flood += std::string(1000, 'x') + "\n";
  auto big = read_hypervisor_report(flood, std::nullopt);
  EXPECT_EQ(big.lines.size(), max_foreign_lines);
  EXPECT_EQ(big.lines[0].size(), max_foreign_line_bytes);
  EXPECT_EQ(big.lines.dropped(), 100 - max_foreign_lines) << "the lines past the count are counted";
  EXPECT_TRUE(reference_hypervisor_wrote("noise\n" + start)) << "a reference line after the BIOS's";
  // The prefix counts only at the start of a line, so a foreign line that quotes it does not
  // switch the text to the reference's rules.
  EXPECT_FALSE(reference_hypervisor_wrote("other: says tovrask-hv: in passing\n"));
}

// Each row gives the guest's last act, COM1's text and QEMU's exit status, then the stop and the
// disagreement expected. With a reference line present, the end kind and the debug-exit code must
// match as well: the agreeing rows pair exit_hypercall with 33 (0x10), guest_exception with 35
// (0x11), privileged_instruction with 41 (0x14), spin with 43 (0x15) and hypervisor_fault with 67
// (0x21). Where the guest's act was seen, it supplies the reason even when the hypervisor's line
// differs.
TEST(HvEnd, TheGuestsActIsHeldAgainstTheHypervisorsEnd) {
  const struct {
    const char* what;
    std::optional<stop> seen;
    std::string com1;
    std::optional<int> status;
    // Empty when no stop is expected at all, which is the case when neither the guest, an end line
    // nor an exit code tells of an end.
    std::optional<stop_reason> reason; // of the stop given
    std::string disagreement;          // a part of it; empty: they agree
  } rows[] = {
      {"exit, as the guest asked", seen_exit(0), start + "tovrask-hv: end exit_hypercall: exit hypercall with status 0x0\n", 33, stop_reason::exit_hypercall, ""},
      {"a spin at the guest's address", seen_spin(), start + "tovrask-hv: end spin: spin at 0x200000\n", 43, stop_reason::spin, ""},
      {"another status than the guest gave", seen_exit(0xbad), start + "tovrask-hv: end exit_hypercall: exit hypercall with status 0x0\n", 33,
       stop_reason::exit_hypercall, "the guest's acts end the run as \"end exit_hypercall: exit hypercall with status 0xbad\""},
      {"a spin elsewhere", seen_spin(), start + "tovrask-hv: end spin: spin at 0x200004\n", 43, stop_reason::spin, "the hypervisor's line is"},
      {"the guest exited, the hypervisor saw an exception", seen_exit(0), start + "tovrask-hv: end guest_exception: page fault (#PF)\n", 35,
       stop_reason::exit_hypercall, "the guest's acts end the run"},
      {"no end line", seen_exit(0), start, std::nullopt, stop_reason::exit_hypercall, "no end line"},
      {"the wrong debug-exit code", seen_exit(0), start + "tovrask-hv: end exit_hypercall: exit hypercall with status 0x0\n", 35,
       stop_reason::exit_hypercall, "debug-exit code 0x11 after the end"},
      {"no debug-exit code", std::nullopt, start + "tovrask-hv: end guest_exception: page fault (#PF)\n", std::nullopt, stop_reason::guest_exception,
       "without its debug-exit code 0x11"},
      // what only the hypervisor sees gives the reason
      {"an exception the guest cannot be seen to take", std::nullopt, start + "tovrask-hv: end guest_exception: page fault (#PF) at 0x37373737\n", 35,
       stop_reason::guest_exception, ""},
      {"a privileged instruction", std::nullopt, start + "tovrask-hv: end privileged_instruction: privileged instruction `hlt' is not emulated\n", 41,
       stop_reason::privileged_instruction, ""},
      {"an exit the guest was not seen to ask for", std::nullopt, start + "tovrask-hv: end exit_hypercall: exit hypercall with status 0x0\n", 33,
       stop_reason::exit_hypercall, "is not what the guest was seen to do"},
      {"the hypervisor's own fault", std::nullopt, start + "tovrask-hv: end hypervisor_fault: page fault (#PF) in the hypervisor\n", 67,
       stop_reason::guest_exception, ""},
      {"an end of no documented kind", std::nullopt, start + "tovrask-hv: end melted: x\n", 33, stop_reason::guest_exception, "of no kind it documents"},
      {"nothing at all", std::nullopt, start, std::nullopt, std::nullopt, ""},
      {"a reference line after noise, no end line", seen_exit(0), "noise\n" + start, std::nullopt, stop_reason::exit_hypercall, "no end line"},
      // another hypervisor: the guest's act is the stop, whatever it writes
      {"another's exit in its own words", seen_exit(0), "other: guest done, status 0\n", 99, stop_reason::exit_hypercall, ""},
      {"another's words on another status", seen_exit(0xbad), "other: end exit_hypercall: exit hypercall with status 0x0\n", 99,
       stop_reason::exit_hypercall, ""},
      {"another's silent exit", seen_exit(0), "", 99, stop_reason::exit_hypercall, ""},
      {"another's end before the guest's exit", std::nullopt, "other: vector 13 not delivered\n", 101, stop_reason::guest_exception, ""},
      {"another's exit code alone", std::nullopt, "", 101, stop_reason::guest_exception, ""},
      {"another that wrote nothing and did not end", std::nullopt, "", std::nullopt, std::nullopt, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Kept in a variable because guest_stop records the disagreement in it, and the last checks of
    // the loop read it back.
    auto hv = read_hypervisor_report(r.com1, r.status);
    auto s = guest_stop(r.seen, hv, reference_hypervisor_wrote(r.com1));
    // Must stay an ASSERT: it guarantees that r.reason holds a value whenever s does, which the
    // dereference below relies on.
    ASSERT_EQ(s.has_value(), r.reason.has_value());
    // In the row with 0xbad against a line saying 0x0, the stop must keep 0xbad.
    if (s && r.seen) EXPECT_EQ(s->status, r.seen->status) << "the guest's own status";
    if (s) EXPECT_EQ(name_of(s->reason), name_of(*r.reason));
    // An empty string is found in any text, so agreement needs this exact comparison; the search
    // below would pass whatever was reported.
    if (r.disagreement.empty()) EXPECT_EQ(hv.disagreement, "");
    else EXPECT_NE(hv.disagreement.find(r.disagreement), std::string::npos) << hv.disagreement;
  }
}

// Another hypervisor's end before the guest's exit: a crash whose reason
// quotes its last line and code, with no status of the guest's.
TEST(HvEnd, AnotherHypervisorsEndBeforeTheGuestsExitIsACrashInItsWords) {
  // Two lines, so that the detail shows which one is quoted: the last, not "other: entered".
  // Status 101 gives (101 - 1) / 2 = 50, the 0x32 in the detail.
  auto hv = read_hypervisor_report("other: entered\nother: vector 13 not delivered\n", 101);
  auto s = guest_stop(std::nullopt, hv, false);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->reason, stop_reason::guest_exception);
  EXPECT_EQ(s->detail, "another hypervisor ended the run before the guest's exit (debug-exit code 0x32, its last line \"other: vector 13 not delivered\")");
  EXPECT_FALSE(s->status);
  EXPECT_EQ(hv.disagreement, "");
}

// An exit only the hypervisor saw: its status is the line's hex number,
// read whole or not at all.
TEST(HvEnd, AnExitOnlyTheHypervisorSawTakesItsStatusFromItsLineWhole) {
  // The second row is the largest 32-bit value. One more, 0x100000000, must give no status rather
  // than wrap to 0, and trailing words or missing digits must not pass as 0 either.
  const struct {
    const char* text;
    std::optional<uint32_t> status;
  } rows[] = {
      {"exit hypercall with status 0xbad", 0xBADu},
      {"exit hypercall with status 0xffffffff", 0xFFFFFFFFu},
      {"exit hypercall with status 0x0 and more", std::nullopt},
      {"exit hypercall with status 0x100000000", std::nullopt},
      {"exit hypercall with status 0x", std::nullopt},
  };
  for (const auto& r : rows) {
    auto hv = read_hypervisor_report(start + "tovrask-hv: end exit_hypercall: " + r.text + "\n", 33);
    // With the third argument left out, the text is handled as the reference's, so the end line
    // supplies the stop.
    auto s = guest_stop(std::nullopt, hv);
    ASSERT_TRUE(s) << r.text;
    // An unreadable number costs only the status; the exit itself is still reported.
    EXPECT_EQ(s->reason, stop_reason::exit_hypercall) << r.text;
    EXPECT_EQ(s->status, r.status) << r.text;
  }
}

// The reason and status of an end only the hypervisor saw come from its line.
TEST(HvEnd, AnEndOnlyTheHypervisorSawTakesItsText) {
  // Status 37 is code 0x12, (37 - 1) / 2 = 18.
  auto hv = read_hypervisor_report(start + "tovrask-hv: end triple_fault: the frame cannot be written\n", 37);
  auto s = guest_stop(std::nullopt, hv);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->reason, stop_reason::triple_fault);
  EXPECT_EQ(s->detail, "the frame cannot be written");
  EXPECT_EQ(s->where, "") << "where the guest was, the hypervisor's line does not say";
}

// A hypervisor flooding COM1 with its own lines: the first ones kept up to
// the cap, every one after it counted, and the end line after the flood
// still read.
TEST(HvEnd, TheReferenceLinesAreCappedAndTheEndAfterThemIsRead) {
  // The start line takes the first of the kept places, so tick i sits at index i + 1.
  std::string flood = start;
  for (int i = 0; i < 20'000; ++i) flood += "tovrask-hv: tick " + std::to_string(i) + "\n";
  flood += "tovrask-hv: end spin: spin at 0x200000\n";
  auto r = read_hypervisor_report(flood, std::nullopt);
  ASSERT_EQ(r.lines.size(), tovrask::hypervisor_lines::cap);
  // Tick 9998 is at index 9999, the last place under a cap of 10000 lines.
  EXPECT_EQ(r.lines.back(), "tick 9998");
  // 1 start line, 20000 ticks and 1 end line make 20002, of which 10002 are dropped.
  EXPECT_EQ(r.lines.dropped(), 20'002u - tovrask::hypervisor_lines::cap) << "the start line, the ticks and the end line";
  // The end line is itself among the dropped ones, so the end has to be read independently of
  // whether its line is kept.
  EXPECT_EQ(r.end_kind, "spin");
  EXPECT_EQ(r.end_text, "spin at 0x200000");
}

} // namespace
