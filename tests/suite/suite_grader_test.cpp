// `tovrask suite` for graders: a bad submission failing alone, JUnit's classname and properties, COM1 in every report on both backends, the line per hypervisor, colour.
#include <gtest/gtest.h>

#include <unistd.h>

#include <set>

#include "suite/hypervisor_summary.h"
#include "suite/suite_file.h"
#include "grader_fixture.h"

namespace {

namespace fs = std::filesystem;
using suite_test::grader_suite;
using suite_test::grader_suite_tool;
using namespace tovrask;

// Runs the suite command on a grader's suite and checks what its reports say of entries that pass,
// fail as planned or cannot start. Apart from the hypervisor_summary test, which feeds hand-made
// results to the summary in process, the tests start the tool through the fixture's run() or
// shell() and compare exit code, output and files in the test's own folder. Exit code 1 stands for
// unmet expectations, 2 for a mistake in the suite file or the options. JUnit files are read back
// by a Python script, so /usr/bin/python3 needs junitparser.
TEST_F(grader_suite_tool, one_bad_submission_fails_alone) {
  auto r = run({"g.suite", "--json", "g.json"});
  // Unmet entries are a result, not a tool error: they give code 1 and are told on stdout, so
  // stderr stays empty.
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.err, "");
  for (const char* line : {
           "UNMET  missing-qemu: ERROR, expected PASS (hypervisor missing.elf: cannot open: No such file or directory)\n",
           "UNMET  missing-pc: ERROR, expected PASS (hypervisor missing.elf: cannot open: No such file or directory)\n",
           "UNMET  text-qemu: ERROR, expected PASS (hypervisor notes.txt: not an ELF file)\n", // refused before QEMU starts
           "UNMET  text-pc: ERROR, expected PASS (hypervisor notes.txt: not an ELF file)\n",
           "met    ref-qemu: PASS as expected (exit hypercall with status 0)\n",
           "met    ref-pc: PASS as expected (exit hypercall with status 0)\n",
           "met    ref-broken-qemu: FAIL as expected (exit hypercall with status 0xbad)\n",
           "met    ref-broken-pc: FAIL as expected (exit hypercall with status 0xbad)\n",
           "suite: 5 met, 4 unmet, 0 skipped\n",
       })
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  EXPECT_NE(read("logs/text-qemu.log").find("VERDICT: ERROR (hypervisor notes.txt: not an ELF file)\nEXPECTED: PASS (not met)\n"),
            std::string::npos);
  // The array holds the entries in suite order, so index 4 is tied to the place of missing-qemu in
  // grader_suite().
  auto j = nlohmann::json::parse(read("g.json"));
  EXPECT_EQ(j[4]["name"], "missing-qemu");
  EXPECT_EQ(j[4]["verdict"], "ERROR");
  EXPECT_EQ(j[4]["outcome"], nullptr);

  // A mistake in the suite file itself still stops it before anything runs.
  write("g.suite", grader_suite() + "[typo]\nimage = kernel.elf\nmemroy = 3\n");
  // The first run left logs behind; without this removal the last check could not tell whether the
  // second run started anything.
  fs::remove_all(dir_ + "/logs");
  r = run({"g.suite"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  // The appended text puts memroy on its third line, so 46 means grader_suite() is 43 lines long;
  // a line added there moves this number.
  EXPECT_NE(r.err.find("g.suite:46: memroy: unknown key"), std::string::npos) << r.err;
  EXPECT_FALSE(exists("logs"));
}

TEST_F(grader_suite_tool, junit_names_each_entrys_group_and_settings) {
  EXPECT_EQ(run({"g.suite", "--junit", "g.xml"}).code, 1);
  // Prints one line per test case: name, classname, the properties as name=value, then the list of
  // results. A met entry has an empty list, even ref-broken-pc, whose FAIL was expected.
  write("read.py", R"(import sys, junitparser
from junitparser import Properties
for suite in junitparser.JUnitXml.fromfile(sys.argv[1]):
    for case in suite:
        props = [p.name + "=" + p.value for ps in case.iterchildren(Properties) for p in ps]
        print(case.name, case.classname, " ".join(props), [(type(x).__name__, x.message) for x in case.result])
)");
  auto parsed = shell("cd '" + dir_ + "' && /usr/bin/python3 read.py g.xml");
  ASSERT_EQ(parsed.code, 0) << parsed.err;
  std::string hv = TOVRASK_HV;
  for (const std::string& line : std::vector<std::string>{
           "ref-qemu reference hypervisor=" + hv + " backend=qemu fault=none cpu=qemu32 memory=32 []\n",
           "ref-broken-pc pc hypervisor=" + hv + " backend=machine fault=eax-clobbered cpu=qemu32 memory=32 []\n",
           "missing-pc student hypervisor=missing.elf backend=machine fault=none cpu=qemu32 memory=32 "
           "[('Failure', 'ERROR, hypervisor missing.elf: cannot open: No such file or directory; expected PASS')]\n",
           std::string("host g hypervisor=none backend=machine fault=none cpu=486 memory=64 []\n"), // no group: the suite's name
       })
    EXPECT_NE(parsed.out.find(line), std::string::npos) << line << parsed.out;
}

// The hypervisor's lines on COM1 reach every report, from QEMU as from the in-process PC.
TEST_F(grader_suite_tool, com1_lines_in_every_report_on_both_backends) {
  // Kept without line ends because each report frames the line differently: bare in the log, after
  // "# " in TAP, and between escaped newlines in the repr of the JUnit text.
  const std::string end_line = "serial: tovrask-hv: end exit_hypercall: exit hypercall with status 0x0";
  // One run yields all three reports: TAP on stdout, JUnit in g.xml and a log per entry. Both
  // chosen entries meet their expectation, hence code 0.
  auto tap = run({"g.suite", "ref-qemu", "ref-pc", "--tap", "--junit", "g.xml"});
  EXPECT_EQ(tap.code, 0) << tap.err;
  // repr keeps a case's whole output on one printed line, its newlines shown as a backslash and an
  // n, so a line of junit.out belongs to one entry.
  write("read.py", "import sys, junitparser\nfor s in junitparser.JUnitXml.fromfile(sys.argv[1]):\n"
                   "    for c in s:\n        print(c.name, repr(c.system_out))\n");
  auto junit = shell("cd '" + dir_ + "' && /usr/bin/python3 read.py g.xml");
  for (std::string name : {"ref-qemu", "ref-pc"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(read("logs/" + name + ".log").find("\n" + end_line + "\n"), std::string::npos) << read("logs/" + name + ".log");
    EXPECT_NE(tap.out.find("\n# " + end_line + "\n"), std::string::npos) << tap.out;
    // The quote after the name is the one repr opens with; it would be a double quote if the text
    // held a single quote and no double one.
    auto at = junit.out.find(name + " '");
    ASSERT_NE(at, std::string::npos) << junit.out;
    // Cut at the end of this entry's line, so the other entry's output cannot satisfy the search.
    EXPECT_NE(junit.out.substr(at, junit.out.find('\n', at) - at).find("\\n" + end_line + "\\n"), std::string::npos) << junit.out;
  }
  // And `tovrask run`'s text report, on QEMU as in process.
  for (std::string backend : {"qemu", "machine"}) {
    auto one = shell("cd '" + dir_ + "' && '" TOVRASK_TOOL "' run --backend " + backend + " --hypervisor '" TOVRASK_HV "' kernel.elf");
    EXPECT_EQ(one.code, 0) << one.err;
    EXPECT_NE(one.out.find(end_line + "\n"), std::string::npos) << backend << one.out;
    auto json = shell("cd '" + dir_ + "' && '" TOVRASK_TOOL "' run --json --backend " + backend + " --hypervisor '" TOVRASK_HV "' kernel.elf");
    auto doc = nlohmann::json::parse(json.out);
    // The JSON field is searched without the "serial: " prefix that the text reports put before
    // each line.
    EXPECT_NE(doc.value("serial", "").find("tovrask-hv: end exit_hypercall"), std::string::npos) << backend << json.out;
    // The default of 1 makes a missing key fail the check instead of passing for zero dropped
    // bytes.
    EXPECT_EQ(doc.value("serial_bytes_dropped", 1), 0);
  }
}

// The expected text is one unbroken block, so it also fixes the order and that nothing comes
// between the last hypervisor and the closing count. Its counts add up to 8 of the 9 entries; the
// ninth, host, has no hypervisor. Backends agree when their verdicts are the same, met or not:
// missing.elf is ERROR on both.
TEST_F(grader_suite_tool, a_line_per_hypervisor_after_the_entries) {
  auto r = run({"g.suite"});
  std::string hv = TOVRASK_HV;
  std::string lines = "hypervisor " + hv + ": machine 2 met, 0 unmet; qemu 2 met, 0 unmet; the backends agree\n"
                      "hypervisor missing.elf: machine 0 met, 1 unmet; qemu 0 met, 1 unmet; the backends agree\n"
                      "hypervisor notes.txt: machine 0 met, 1 unmet; qemu 0 met, 1 unmet; the backends agree\n"
                      "ran 9 entries of g.suite";
  EXPECT_NE(r.out.find(lines), std::string::npos) << r.out;
  // run() puts each argument in single quotes, so the pattern reaches the tool unexpanded by the
  // shell.
  auto tap = run({"g.suite", "ref-*", "--tap"});
  EXPECT_NE(tap.out.find("\n# hypervisor " + hv + ": machine 2 met, 0 unmet; qemu 2 met, 0 unmet; the backends agree\n"),
            std::string::npos) << tap.out;
}

// The summary's counts and its agreement, from results made by hand: verdicts that differ between the backends for
// the same settings, a hypervisor on one backend only, skipped entries counted apart and never compared.
TEST(hypervisor_summary, counts_and_agreement) {
  // Entries by index: 0 q, 1 p, 2 q64, 3 solo, 4 model. An entry without a backend line counts
  // under machine. q and p differ only in backend and so can be compared; q64 has other memory and
  // no partner.
  std::string hv = TOVRASK_HV;
  auto s = suite::parse_suite("[q]\nimage = tovrask.elf\nbackend = qemu\nhypervisor = " + hv + "\n"
                              "[p]\nimage = tovrask.elf\nhypervisor = " + hv + "\n"
                              "[q64]\nimage = tovrask.elf\nbackend = qemu\nmemory = 64\nhypervisor = " + hv + "\n"
                              "[solo]\nimage = tovrask.elf\nbackend = qemu\nhypervisor = /no/such/solo.elf\n"
                              "[model]\nimage = tovrask.elf\n",
                              (fs::path(TOVRASK_IMAGE).parent_path() / "x.suite").string());
  // The result points into s.entries, so s must outlive the rows and its entries must not be added
  // to or moved. An empty verdict leaves judged unset, which is the "no verdict" case.
  auto result_of = [&](size_t i, std::optional<verdict> v, bool met, const std::string& skipped = "") {
    suite::result r;
    r.of = &s.entries[i];
    if (v) r.judged = judgement{*v, "why"};
    r.met = met;
    r.skipped = skipped;
    return r;
  };
  // In "differ", qemu counts 1 met from q and 1 unmet from q64, yet only the q and p pair is named
  // as differing. In "skipped", met is false but the entry adds nothing to unmet. The last row
  // adds solo first and still expects the line of q's hypervisor first, and none for model.
  struct row {
    const char* what;
    std::vector<suite::result> results;
    std::vector<std::string> lines;
  } rows[] = {
      {"agree", {result_of(0, verdict::pass, true), result_of(1, verdict::pass, true)},
       {"hypervisor " + hv + ": machine 1 met, 0 unmet; qemu 1 met, 0 unmet; the backends agree"}},
      {"differ", {result_of(0, verdict::pass, true), result_of(1, verdict::fail, false), result_of(2, verdict::fail, false)},
       {"hypervisor " + hv + ": machine 0 met, 1 unmet; qemu 1 met, 1 unmet; the backends differ: cpu=qemu32 gives FAIL on machine, "
        "PASS on qemu"}},
      {"no verdict", {result_of(0, std::nullopt, false), result_of(1, verdict::pass, true)},
       {"hypervisor " + hv + ": machine 1 met, 0 unmet; qemu 0 met, 1 unmet; the backends differ: cpu=qemu32 gives PASS on machine, "
        "no verdict on qemu"}},
      {"not alike", {result_of(2, verdict::pass, true), result_of(1, verdict::pass, true)},
       {"hypervisor " + hv + ": machine 1 met, 0 unmet; qemu 1 met, 0 unmet; no setting ran on both backends"}},
      {"skipped", {result_of(0, std::nullopt, false, "no QEMU"), result_of(1, verdict::pass, true)},
       {"hypervisor " + hv + ": machine 1 met, 0 unmet; qemu 0 met, 0 unmet, 1 skipped; no setting ran on both backends"}},
      {"one backend, in the file's order", {result_of(3, verdict::error, false), result_of(4, verdict::pass, true), result_of(0, verdict::pass, true)},
       {"hypervisor " + hv + ": qemu 1 met, 0 unmet; qemu only", "hypervisor /no/such/solo.elf: qemu 0 met, 1 unmet; qemu only"}},
  };
  // A fresh summary per row, as add() accumulates; comparing the whole list also catches a line
  // too many.
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    suite::hypervisor_summary h;
    for (auto& x : r.results) h.add(x);
    EXPECT_EQ(h.lines(), r.lines);
  }
}

TEST_F(grader_suite_tool, verdict_words_coloured_on_a_terminal_only) {
  struct row {
    std::string flags, env;
    bool terminal, coloured;
  } rows[] = {
      {"", "", false, false},
      {"", "", true, true},
      {"", "NO_COLOR=1", true, false},
      {"", "NO_COLOR=", true, true}, // empty: unset, as no-color.org says
      {"", "TERM=dumb", true, false},
      {"--color=always", "", false, true},
      {"--color=always", "NO_COLOR=1", false, true}, // the command line over the environment
      {"--color=never", "", true, false},
      {"--color=always --tap", "", false, false}, // TAP is for programs
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.flags + " " + r.env + (r.terminal ? " on a terminal" : ""));
    // env takes assignments from left to right, so a row's TERM=dumb replaces xterm. The flags
    // stay unquoted so that "--color=always --tap" becomes two arguments.
    std::string cmd = "env TERM=xterm " + r.env + " '" TOVRASK_TOOL "' suite g.suite ref-pc ref-broken-pc " + r.flags;
    // shell() sends stdout to a file, so a terminal has to be made: script runs the command on
    // one, and -e passes on its exit code. The command goes inside double quotes and so may hold
    // only single ones.
    if (r.terminal) cmd = "script -qec \"" + cmd + "\" /dev/null";
    auto got = shell("cd '" + dir_ + "' && " + cmd);
    EXPECT_EQ(got.code, 0) << got.err;
    EXPECT_NE(got.out.find("ref-broken-pc: "), std::string::npos) << got.out;
    // Only the words are wrapped, each closed by a reset before the next text. The colour follows
    // the word itself: FAIL is bold red although the entry is met.
    bool coloured = got.out.find("\033[32mmet\033[0m    ref-pc: \033[32mPASS\033[0m as expected") != std::string::npos &&
                    got.out.find("ref-broken-pc: \033[1;31mFAIL\033[0m as expected") != std::string::npos;
    EXPECT_EQ(coloured, r.coloured) << got.out;
    // The flag is also false when just one of the two words is coloured, so a plain row is
    // searched for the start of a colour sequence as well.
    if (!r.coloured) EXPECT_EQ(got.out.find("\033[3"), std::string::npos) << got.out;
  }
  auto bad = run({"g.suite", "--color=sometimes"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_NE(bad.err.find("sometimes"), std::string::npos) << bad.err;
}

} // namespace
