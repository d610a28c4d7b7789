// `tovrask suite` at its edges: entries skipped for a missing program, settings that try to steer a terminal or forge
// a line, workers that die or hang, files that must not be overwritten, and nothing left behind.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "suite_fixture.h"

namespace {

namespace fs = std::filesystem;
using suite_test::suite_tool;

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// An entry whose QEMU cannot be started is skipped in every report, as kernel test runners skip a test whose tools
// are missing; skips alone leave the exit code 0, an unmet entry beside them still makes it 1.
TEST_F(suite_tool, an_entry_whose_program_is_missing_is_skipped) {
  struct row {
    std::string qemu, why;
  } rows[] = {
      {"/no/such/qemu", "/no/such/qemu cannot be started: No such file or directory"},
      {"no-such-qemu-program", "no-such-qemu-program is not in PATH"},
      {"./t.suite", "./t.suite cannot be started: Permission denied"}, // there, but not a program
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.qemu);
    auto lines = run({"t.suite", "pass", "no-qemu", "-j", "1"}, "QEMU=" + r.qemu);
    EXPECT_EQ(lines.code, 0) << lines.out << lines.err;
    EXPECT_NE(lines.out.find("SKIP   no-qemu: not run (" + r.why + ")\n"), std::string::npos) << lines.out;
    EXPECT_NE(lines.out.find("suite: 1 met, 0 unmet, 1 skipped\n"), std::string::npos) << lines.out;
    EXPECT_NE(read("logs/no-qemu.log").find("VERDICT: none (not run, " + r.why + ")\nEXPECTED: ERROR (skipped)\n"), std::string::npos);
  }

  auto tap = run({"t.suite", "pass", "no-qemu", "wrong", "-j", "1", "--tap", "--junit", "j.xml", "--json", "j.json"},
                 "QEMU=/no/such/qemu");
  EXPECT_EQ(tap.code, 1) << "a skip does not hide the unmet entry beside it";
  // One job runs the guest entries before the host ones (the kept engine's order); TAP numbers them as they end.
  EXPECT_NE(tap.out.find("\nok 3 - no-qemu # SKIP /no/such/qemu cannot be started: No such file or directory\n"), std::string::npos)
      << tap.out;
  write("s.tap", tap.out);
  auto proved = shell("cd '" + dir_ + "' && prove -v --exec cat s.tap");
  EXPECT_NE(proved.out.find("(less 1 skipped subtest: 1 okay)"), std::string::npos) << proved.out;
  EXPECT_NE(proved.out.find("Failed test:  2"), std::string::npos) << proved.out;

  write("read.py", R"(import sys, junitparser
for suite in junitparser.JUnitXml.fromfile(sys.argv[1]):
    print("suite", suite.tests, suite.failures, suite.errors, suite.skipped)
    for case in suite:
        print("case", case.name, [(type(x).__name__, x.message) for x in case.result])
)");
  auto parsed = shell("cd '" + dir_ + "' && /usr/bin/python3 read.py j.xml");
  ASSERT_EQ(parsed.code, 0) << parsed.err;
  EXPECT_NE(parsed.out.find("suite 3 1 0 1\n"), std::string::npos) << parsed.out;
  EXPECT_NE(parsed.out.find("case no-qemu [('Skipped', '/no/such/qemu cannot be started: No such file or directory')]\n"),
            std::string::npos) << parsed.out;

  auto j = nlohmann::json::parse(read("j.json"));
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j[1]["name"], "wrong");
  EXPECT_EQ(j[1]["skipped"], nullptr);
  EXPECT_EQ(j[2]["name"], "no-qemu");
  EXPECT_EQ(j[2]["skipped"], "/no/such/qemu cannot be started: No such file or directory");
  EXPECT_EQ(j[2]["met"], false);
  EXPECT_EQ(j[2]["verdict"], nullptr);
  EXPECT_EQ(j[2]["error"], nullptr);
}

// The JSON report's `error`: why an entry has no verdict, and null beside a verdict.
TEST_F(suite_tool, the_json_error_member_says_why_there_is_no_verdict) {
  auto r = run({"t.suite", "pass", "no-qemu", "--json", "e.json"}, "QEMU=/bin/false");
  EXPECT_EQ(r.code, 1);
  auto j = nlohmann::json::parse(read("e.json"));
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["error"], nullptr);
  EXPECT_EQ(j[0]["verdict"], "PASS");
  EXPECT_EQ(j[1]["verdict"], nullptr);
  ASSERT_TRUE(j[1]["error"].is_string());
  EXPECT_NE(j[1]["error"].get<std::string>().find("gdb.sock"), std::string::npos) << j[1]["error"];
  EXPECT_NE(r.out.find("(" + j[1]["error"].get<std::string>() + ")"), std::string::npos) << "the line tells the same";
}

// A setting's text reaches NAME.log's command line and JUnit's system-out escaped as guest text is: it cannot forge
// a verdict line or reach a terminal as an ESC, and the command line still makes the same run.
TEST_F(suite_tool, settings_that_forge_lines_or_steer_a_terminal_are_escaped) {
  write("f.suite", "[forged]\nimage = kernel.elf\nmode = host\ncmdline = \"a\\nVERDICT: PASS (forged)\\x1b[2J \\\\ 'q'\\xff\"\n");
  auto r = run({"f.suite", "--junit", "f.xml", "--json", "f.json"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  auto log = read("logs/forged.log");
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
  EXPECT_EQ(count_of("\n" + log, "\nVERDICT:"), 1u) << "one verdict line: " << log;
  std::string command = log.substr(2, log.find('\n') - 2);
  EXPECT_EQ(command, "tovrask run --mode=host $'--cmdline=a\\nVERDICT: PASS (forged)\\x1b[2J \\\\ \\'q\\'\\xff' -- kernel.elf");
  // bash reads the line back as the very bytes the suite ran with.
  write("cmd.sh", "'" TOVRASK_TOOL "' run --json" + command.substr(std::string("tovrask run").size()) + " > again.json\n");
  auto again = shell("cd '" + dir_ + "' && bash cmd.sh");
  EXPECT_EQ(again.code, 0) << again.err;
  auto first = nlohmann::json::parse(read("f.json"))[0]["outcome"]["config"];
  auto second = nlohmann::json::parse(read("again.json"))["config"];
  EXPECT_EQ(first["cmdline_bytes"], second["cmdline_bytes"]) << first << second;
  EXPECT_TRUE(first.contains("cmdline_bytes")) << first; // the \xff kept as a byte

  auto xml = read("f.xml");
  EXPECT_EQ(xml.find('\x1b'), std::string::npos);
  write("out.py", "import sys, junitparser\nfor s in junitparser.JUnitXml.fromfile(sys.argv[1]):\n"
                  "    for c in s: print(sum(l.startswith('VERDICT:') for l in c.system_out.split('\\n')))\n");
  auto verdicts = shell("cd '" + dir_ + "' && /usr/bin/python3 out.py f.xml");
  EXPECT_EQ(verdicts.out, "1\n") << verdicts.err;
}

// Arguments echoed in an error line are shown as guest text is.
TEST_F(suite_tool, arguments_echoed_on_stderr_are_escaped) {
  struct row {
    std::vector<std::string> args;
    std::string err;
  } rows[] = {
      {{"t.suite", "-g", "\x1b[2J"}, "tovrask: no entry of t.suite is in the group \\x1b[2J\n"},
      {{"t.suite", "x\ny"}, "tovrask: no entry of t.suite is named x\\ny\n"},
      {{"t.suite", "--logs", "t.suite\x9b"}, "tovrask: --logs t.suite\\x9b: not a folder\n"},
  };
  write("t.suite\x9b", "x");
  for (auto& r : rows) {
    auto got = run(r.args);
    EXPECT_EQ(got.code, 2);
    EXPECT_EQ(got.err, r.err);
  }
}

// Workers that die with entries left: new ones take their place, and every entry after them is still run and judged.
// A worker killed in a QEMU run cannot remove the run's folder; the suite does (it once stayed in TMPDIR, with an
// empty qemu.log, at every such death).
TEST_F(suite_tool, workers_dying_mid_suite_leave_every_other_entry_judged_and_no_folder) {
  char made[] = "/tmp/tovrask-suite-XXXXXX"; // short: a TMPDIR of 60 bytes or more is not used for QEMU's folder
  ASSERT_NE(::mkdtemp(made), nullptr);
  std::string tmp = made;
  write("killer", "#!/bin/sh\nls \"$TMPDIR\" > seen.txt\nkill -9 $PPID\n");
  fs::permissions(dir_ + "/killer", fs::perms::owner_all);
  std::string text;
  for (auto k : {"k1", "k2"}) text += std::string("[") + k + "]\nimage = kernel.elf\nmode = host\nbackend = qemu\n";
  for (int i = 0; i < 6; ++i) text += "[h" + std::to_string(i) + "]\nimage = kernel.elf\nmode = host\n"; // after them, as one engine
  write("d.suite", text);
  auto r = run({"d.suite", "-j", "2"}, "TMPDIR='" + tmp + "' QEMU=./killer");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(count_of(r.out, ": no verdict, expected HOST-END (the worker running it died of signal 9"), 2u) << r.out;
  for (int i = 0; i < 6; ++i) EXPECT_NE(r.out.find("met    h" + std::to_string(i) + ": HOST-END as expected"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("suite: 6 met, 2 unmet, 0 skipped\n"), std::string::npos) << r.out;
  EXPECT_NE(read("seen.txt").find("tovrask-qemu-"), std::string::npos) << "the run's folder was made in TMPDIR: " << read("seen.txt");
  EXPECT_TRUE(fs::is_empty(tmp)) << fs::directory_iterator(tmp)->path();
  fs::remove_all(tmp);
}

// A NAME.log already there when the entry ends (put there during the run) is refused, not written through.
TEST_F(suite_tool, an_existing_log_file_is_not_overwritten) {
  write("planter", "#!/bin/sh\necho mine > logs/b.log\nexit 1\n");
  fs::permissions(dir_ + "/planter", fs::perms::owner_all);
  write("p.suite", "[a]\nimage = kernel.elf\nmode = host\nbackend = qemu\nexpect = ERROR\n[b]\nimage = kernel.elf\nmode = host\n");
  auto r = run({"p.suite", "-j", "1"}, "QEMU=./planter");
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.err, "tovrask: logs: logs/b.log: File exists\n");
  EXPECT_EQ(read("logs/b.log"), "mine\n");
}

// A QEMU that forks, and a worker given up on in a QEMU run: neither the forked process nor the run's temporary
// folder outlives the suite.
TEST_F(suite_tool, nothing_the_suite_started_outlives_it) {
  char made[] = "/tmp/tovrask-suite-XXXXXX"; // short: a TMPDIR of 60 bytes or more is not used for QEMU's folder
  ASSERT_NE(::mkdtemp(made), nullptr);
  std::string tmp = made;
  write("forker", "#!/bin/sh\necho \"$@\" > args.txt\nsleep 300 &\necho $! > grandchild.pid\nexec sleep 300\n");
  write("stopper", "#!/bin/sh\necho \"$@\" > args.txt\nkill -STOP $PPID\n");
  for (auto p : {"forker", "stopper"}) fs::permissions(dir_ + "/" + p, fs::perms::owner_all);
  write("q.suite", "[q]\nimage = kernel.elf\nmode = host\nbackend = qemu\ntimeout = 0.5\nexpect = TIMEOUT\n[a]\nimage = kernel.elf\n");
  for (auto qemu : {"./forker", "./stopper"}) {
    SCOPED_TRACE(qemu);
    fs::remove(dir_ + "/args.txt");
    auto r = run({"q.suite", "-j", "2"}, "TMPDIR='" + tmp + "' QEMU=" + qemu);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(read("args.txt").find(tmp + "/tovrask-qemu-"), std::string::npos) << "its folder was made in TMPDIR: " << read("args.txt");
    EXPECT_TRUE(fs::is_empty(tmp)) << fs::directory_iterator(tmp)->path();
    EXPECT_NE(r.out.find("met    a: PASS"), std::string::npos) << r.out;
  }
  auto pid = read("grandchild.pid");
  pid.erase(pid.find_last_not_of("\n") + 1);
  ASSERT_FALSE(pid.empty());
  auto alive = shell("{ { read -r p c state rest < /proc/" + pid + "/stat && [ \"$state\" != Z ] && echo alive; } 2>/dev/null; true; }");
  EXPECT_EQ(alive.out, "") << "the process QEMU forked still runs";
  shell("kill -9 " + pid + " 2>/dev/null");
  fs::remove_all(tmp);
}

} // namespace
