// `tovrask suite` end to end: selection, exit codes, logs and logs.old, and its TAP and JUnit read by prove and junitparser.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "e2e.h"

namespace {

namespace fs = std::filesystem;

// A folder of its own per test, the suite file in it.
class suite_tool : public testing::Test {
protected:
  void SetUp() override {
    dir_ = e2e::tmp().dir() + "/" + testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::copy_file(TOVRASK_IMAGE, dir_ + "/kernel.elf");
    write("t.suite", R"(# entries of every kind of end
[pass]
image = kernel.elf

[caught]
image = kernel.elf
hv-fault = eax-clobbered
expect = FAIL
groups = hv

[frames-4099]
image = kernel.elf
frames = 4099
expect = ERROR
groups = frames

[host]
image = kernel.elf
mode = host
cmdline = "a b=c"
groups = host

[host-crash]
image = kernel.elf
mode = host
patch = test_main=cc
expect = CRASH
groups = host nodefault

[wrong]
image = kernel.elf
hv-fault = eax-clobbered
groups = broken nodefault

[no-qemu]
image = kernel.elf
mode = host
backend = qemu
expect = ERROR
groups = noverdict nodefault
)");
  }

  void write(const std::string& name, const std::string& text) const { std::ofstream(dir_ + "/" + name, std::ios::binary) << text; }
  std::string read(const std::string& name) const { return e2e::slurp(dir_ + "/" + name); }
  bool exists(const std::string& name) const { return fs::exists(dir_ + "/" + name); }

  // The tool in the test's folder, the environment before it.
  e2e::tool_result run(const std::vector<std::string>& args, const std::string& env = "") const {
    std::string cmd = "cd '" + dir_ + "' && " + env + " '" TOVRASK_TOOL "' suite";
    for (auto& a : args) cmd += " '" + a + "'";
    return shell(cmd);
  }
  e2e::tool_result shell(const std::string& cmd) const {
    std::string out = dir_ + "/.out", err = dir_ + "/.err";
    int status = std::system((cmd + " >'" + out + "' 2>'" + err + "'").c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, e2e::slurp(out), e2e::slurp(err)};
  }

  std::vector<std::string> listed(const std::vector<std::string>& args) const {
    auto a = args;
    a.insert(a.begin(), {"t.suite", "-l"});
    auto r = run(a);
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<std::string> names;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) names.push_back(line.substr(0, line.find(' ')));
    return names;
  }

  std::string dir_;
};

using names = std::vector<std::string>;

TEST_F(suite_tool, list_shows_the_selection_and_runs_nothing) {
  auto r = run({"t.suite", "-l"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "pass         \ncaught       hv\nframes-4099  frames\nhost         host\n");
  EXPECT_FALSE(exists("logs"));
  EXPECT_EQ(listed({"-g", "host"}), (names{"host", "host-crash"}));
  EXPECT_EQ(listed({"host*", "w*"}), (names{"host", "host-crash", "wrong"}));
  EXPECT_EQ(listed({"-g", "nodefault"}), (names{"host-crash", "wrong", "no-qemu"}));
  EXPECT_EQ(listed({"*", "-g", "hv", "-g", "broken"}), (names{"caught", "wrong"}));
  auto before = run({"-g", "host", "t.suite", "-l"}); // -g takes one word: the file is not a group
  EXPECT_EQ(before.code, 0) << before.err;
  EXPECT_EQ(before.out, "host        host\nhost-crash  host nodefault\n");
  // A name with a C1 control (CSI) and a byte that is not UTF-8 is listed escaped.
  write("c1.suite", "[a\xc2\x9b" "2J\xff]\nimage = kernel.elf\n");
  auto c1 = run({"c1.suite", "-l"});
  EXPECT_EQ(c1.code, 0) << c1.err;
  EXPECT_EQ(c1.out, "a\\u009b2J\\xff  \n");
}

TEST_F(suite_tool, shards_partition_the_selection) {
  for (auto sel : {names{}, names{"*"}}) {
    auto whole = listed(sel);
    std::multiset<std::string> together;
    for (int k = 1; k <= 3; ++k) {
      auto a = sel;
      a.push_back("--shard");
      a.push_back(std::to_string(k) + "/3");
      for (auto& n : listed(a)) together.insert(n);
    }
    EXPECT_EQ(together, std::multiset<std::string>(whole.begin(), whole.end()));
  }
  EXPECT_EQ(listed({"--shard", "2/3"}), (names{"caught"}));
}

TEST_F(suite_tool, every_met_expectation_is_exit_0) {
  auto r = run({"t.suite", "-j", "3"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("PASS pass (PASS, exit hypercall with status 0)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("PASS caught (FAIL, "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("PASS frames-4099 (ERROR, "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("PASS host (HOST-END, "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\r'), std::string::npos) << "no progress line off a terminal";
  EXPECT_NE(r.out.find("\nsuite: 4 passed, 0 failed\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

TEST_F(suite_tool, an_unmet_expectation_or_no_verdict_is_exit_1) {
  auto r = run({"t.suite", "pass", "wrong"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("FAIL wrong (FAIL, exit hypercall with status 0xbad"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(": expected PASS)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("suite: 1 passed, 1 failed\n"), std::string::npos) << r.out;
  // QEMU cannot start: no verdict, which meets no expectation, not even ERROR.
  auto q = run({"t.suite", "no-qemu"}, "QEMU=/no/such/qemu");
  EXPECT_EQ(q.code, 1);
  EXPECT_NE(q.out.find("FAIL no-qemu (no verdict, "), std::string::npos) << q.out;
  EXPECT_NE(q.out.find(": expected ERROR)"), std::string::npos) << q.out;
  EXPECT_NE(read("logs/no-qemu.log").find("--qemu=/no/such/qemu"), std::string::npos);
  // A QEMU that says nothing leaves no empty line in the reason.
  auto silent = run({"t.suite", "no-qemu"}, "QEMU=/bin/false");
  EXPECT_NE(silent.out.find("gdb.sock: expected ERROR)\n"), std::string::npos) << silent.out;
}

// A worker process that dies takes only the entry it was running.
TEST_F(suite_tool, a_dead_worker_ends_its_entry_with_no_verdict) {
  write("killer", "#!/bin/sh\nkill -9 $PPID\n");
  fs::permissions(dir_ + "/killer", fs::perms::owner_all);
  auto r = run({"t.suite", "-j", "2", "pass", "caught", "no-qemu", "host", "frames-4099"}, "QEMU=./killer");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("FAIL no-qemu (no verdict, the worker running it died of signal 9"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("suite: 4 passed, 1 failed\n"), std::string::npos) << r.out;
  EXPECT_NE(read("logs/no-qemu.log").find("VERDICT: none (the worker running it died of signal 9"), std::string::npos);
}

// A worker that never comes back is stopped past twice the entry's time limit and 10 s; another takes its place.
TEST_F(suite_tool, a_stuck_worker_is_given_up_on) {
  write("stopper", "#!/bin/sh\nkill -STOP $PPID\n");
  fs::permissions(dir_ + "/stopper", fs::perms::owner_all);
  write("s.suite", "[stuck]\nimage = kernel.elf\nmode = host\nbackend = qemu\ntimeout = 0.5\n"
                   "[a]\nimage = kernel.elf\n[b]\nimage = kernel.elf\nmode = host\n[c]\nimage = kernel.elf\n");
  auto r = run({"s.suite", "-j", "2"}, "QEMU=./stopper");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("FAIL stuck (no verdict, the worker running it was stopped after 11 s: the run did not end: expected HOST-END)"),
            std::string::npos) << r.out;
  EXPECT_NE(r.out.find("suite: 3 passed, 1 failed\n"), std::string::npos) << r.out;
}

// A suite killed from outside (a CI job's time limit) takes its workers with it at once.
TEST_F(suite_tool, a_killed_suite_leaves_no_worker_running) {
  std::string spin = "image = kernel.elf\npatch = test_main=ebfe\nbudget = 1000000000000\ntimeout = 5\nexpect = TIMEOUT\n";
  write("spin.suite", "[spin1]\n" + spin + "[spin2]\n" + spin);
  auto r = shell("cd '" + dir_ + "' && { '" TOVRASK_TOOL "' suite spin.suite -j 2 & p=$!; sleep 0.5; "
                 "ws=$(for s in /proc/[0-9]*/stat; do read -r pid comm state ppid rest <\"$s\" 2>/dev/null; "
                 "[ \"$ppid\" = \"$p\" ] && echo $pid; done); "
                 "kill -TERM $p; sleep 0.5; echo workers $ws; "
                 "for w in $ws; do read -r pid comm state rest </proc/$w/stat 2>/dev/null && [ \"$state\" != Z ] && echo alive $w && kill -KILL $w; "
                 "done; wait; }"); // a dead worker may stay a zombie where nothing reaps orphans
  EXPECT_NE(r.out.find("workers "), std::string::npos) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  EXPECT_EQ(r.out.find("alive"), std::string::npos) << r.out;
  EXPECT_GE(std::count(r.out.begin(), r.out.end(), ' '), 2) << "two workers seen: " << r.out;
}

TEST_F(suite_tool, bad_suite_or_usage_is_exit_2_and_nothing_runs) {
  fs::create_directories(dir_ + "/logs");
  write("logs/keep.log", "x");
  write("bad.suite", "[a]\nimage = kernel.elf\n[b]\nimage = kernel.elf\nmemory = 9999\n");
  struct row {
    std::vector<std::string> args;
    std::string env, err;
  } rows[] = {
      {{"bad.suite"}, "", "bad.suite:5: memory: Value 9999 not in range 2 to 512\n"},
      {{"missing.suite"}, "", "suite missing.suite: cannot open: No such file or directory\n"},
      {{"t.suite", "--shard", "4/3"}, "", "tovrask: --shard takes K/N with 1 <= K <= N, e.g. 2/4, not 4/3\n"},
      {{"t.suite", "-g", "nosuch"}, "", "tovrask: no entry of t.suite is in the group nosuch\n"},
      {{"t.suite", "nosuch*"}, "", "tovrask: no entry of t.suite is named nosuch*\n"},
      {{"t.suite"}, "TIMEOUT=soon", "tovrask: TIMEOUT=soon: a number of seconds from 0.001 to 86400\n"},
      {{"t.suite"}, "TIMEOUT=100000", "tovrask: TIMEOUT=100000: a number of seconds from 0.001 to 86400\n"}, // not blamed on an entry
      {{"t.suite"}, "TIMEOUT=nan", "tovrask: TIMEOUT=nan: a number of seconds from 0.001 to 86400\n"},
      {{"t.suite", "--image", "nowhere.elf"}, "", "--image: nowhere.elf: cannot open: No such file or directory\n"},
      {{"t.suite", "--junit", "no/such/dir/j.xml"}, "", "tovrask: no/such/dir/j.xml: no folder no/such/dir\n"},
  };
  for (auto& r : rows) {
    auto got = run(r.args, r.env);
    EXPECT_EQ(got.code, 2) << r.err;
    EXPECT_EQ(got.err, r.err);
    EXPECT_EQ(got.out, "");
  }
  EXPECT_EQ(run({"t.suite", "-j", "0"}).code, 2);
  EXPECT_EQ(run({"t.suite", "--bogus"}).code, 2);
  EXPECT_EQ(run({}).code, 2);
  EXPECT_EQ(read("logs/keep.log"), "x"); // the logs were left alone
  EXPECT_FALSE(exists("logs.old"));
}

// After entries ran, a report or log that cannot be written is the tool failing (4), never bad input (2): CI must
// not read it as "nothing ran". A file-size limit of 1 KiB lets the small logs through and stops the JSON.
TEST_F(suite_tool, a_report_that_cannot_be_written_after_the_run_is_exit_4) {
  struct row {
    std::vector<std::string> args;
    std::string err;
  } rows[] = {
      {{"t.suite", "pass", "--json", "out.json"}, "tovrask: out.json: cannot write: File too large\n"},
      {{"t.suite", "host"}, "tovrask: logs: logs/host.log: File too large\n"},
  };
  for (auto& r : rows) {
    std::string cmd = "cd '" + dir_ + "' && trap '' XFSZ && ulimit -f 1 && '" TOVRASK_TOOL "' suite";
    for (auto& a : r.args) cmd += " '" + a + "'";
    auto got = shell(cmd);
    EXPECT_EQ(got.code, 4) << r.err;
    EXPECT_EQ(got.err, r.err);
    EXPECT_NE(got.out.find("suite: 1 passed, 0 failed\n"), std::string::npos) << got.out;
  }
}

TEST_F(suite_tool, logs_per_entry_with_the_previous_run_kept) {
  ASSERT_EQ(run({"t.suite", "pass"}).code, 0);
  auto log = read("logs/pass.log");
  EXPECT_EQ(log, "$ tovrask run -- kernel.elf\nBEGIN TEST: tovrask\nVERDICT: PASS (exit hypercall with status 0)\nEXPECTED: PASS (met)\n");

  ASSERT_EQ(run({"t.suite", "host"}, "TIMEOUT=7").code, 0);
  EXPECT_EQ(read("logs.old/pass.log"), log);
  EXPECT_FALSE(exists("logs/pass.log"));
  auto host = read("logs/host.log");
  EXPECT_EQ(host.rfind("$ tovrask run --mode=host '--cmdline=a b=c' --timeout=7 -- kernel.elf\n", 0), 0u) << host;
  EXPECT_NE(host.find("Double fault!"), std::string::npos) << "the screen";
  EXPECT_NE(host.find("\nVERDICT: HOST-END"), std::string::npos);

  // The log's first line runs the same run.
  std::string command = host.substr(2, host.find('\n') - 2);
  auto again = shell("cd '" + dir_ + "' && '" TOVRASK_TOOL "'" + command.substr(std::string("tovrask").size()));
  EXPECT_EQ(again.code, 0) << again.err;
  auto verdict = host.substr(host.find("VERDICT:"));
  EXPECT_NE(again.out.find(verdict.substr(0, verdict.find('\n'))), std::string::npos) << again.out;

  ASSERT_EQ(run({"t.suite", "pass", "--logs", "elsewhere"}).code, 0);
  EXPECT_TRUE(exists("elsewhere/pass.log"));
  EXPECT_TRUE(exists("logs/host.log"));
  // A trailing slash names the same folder, kept beside it as elsewhere.old.
  ASSERT_EQ(run({"t.suite", "host", "--logs", "elsewhere/"}).code, 0);
  EXPECT_TRUE(exists("elsewhere/host.log"));
  EXPECT_TRUE(exists("elsewhere.old/pass.log"));
  for (auto [logs, err] : {std::pair{"", "tovrask: --logs needs a folder\n"}, std::pair{"t.suite", "tovrask: --logs t.suite: not a folder\n"}}) {
    auto bad = run({"t.suite", "pass", "--logs", logs});
    EXPECT_EQ(bad.code, 2) << logs;
    EXPECT_EQ(bad.err, err);
  }

  // A folder that holds anything else is not a log folder to move or remove.
  write("elsewhere/notes.txt", "mine");
  auto refused = run({"t.suite", "pass", "--logs", "elsewhere"});
  EXPECT_EQ(refused.code, 2);
  EXPECT_EQ(refused.err, "tovrask: --logs elsewhere: holds more than NAME.log files; not moved to elsewhere.old\n");
  fs::create_directories(dir_ + "/logs.old/sub");
  refused = run({"t.suite", "pass"});
  EXPECT_EQ(refused.code, 2);
  EXPECT_EQ(refused.err, "tovrask: --logs logs: logs.old holds more than NAME.log files; not removed\n");
  EXPECT_TRUE(exists("logs.old/sub"));
  EXPECT_TRUE(exists("logs/host.log"));
}

TEST_F(suite_tool, tap_is_read_by_prove) {
  auto all = run({"t.suite", "--tap"});
  EXPECT_EQ(all.code, 0);
  write("all.tap", all.out);
  auto proved = shell("cd '" + dir_ + "' && prove --exec cat all.tap");
  EXPECT_EQ(proved.code, 0) << proved.out << proved.err;
  EXPECT_NE(proved.out.find("Result: PASS"), std::string::npos) << proved.out;

  auto some = run({"t.suite", "--tap", "pass", "wrong", "caught"});
  EXPECT_EQ(some.code, 1);
  write("some.tap", some.out);
  EXPECT_NE(some.out.find("ok 1 - pass\n# verdict: PASS, exit hypercall with status 0\n# expected: PASS\n# BEGIN TEST: tovrask\n"),
            std::string::npos) << some.out;
  proved = shell("cd '" + dir_ + "' && prove -v --exec cat some.tap");
  EXPECT_NE(proved.code, 0);
  EXPECT_NE(proved.out.find("Failed test:  3"), std::string::npos) << proved.out; // wrong, third in file order
  EXPECT_NE(proved.out.find("Tests=3"), std::string::npos) << proved.out;
}

TEST_F(suite_tool, a_backslash_before_a_hash_in_a_name_starts_no_directive) {
  // Names that a description escaped for "#" alone turns into "\\# SKIP":
  // an escaped backslash, then a directive, to a TAP 14 reader.
  write("hash.suite", "[a\\# SKIP]\nimage = kernel.elf\nhv-fault = eax-clobbered\n"
                      "[b\\\\# TODO]\nimage = kernel.elf\n");
  auto tap = run({"hash.suite", "--tap"});
  EXPECT_EQ(tap.code, 1) << tap.err;
  write("hash.tap", tap.out);
  auto parsed = shell("NODE_PATH=/usr/share/nodejs '" NODE "' '" TAP_PARSER "' -j < '" + dir_ + "/hash.tap'");
  EXPECT_EQ(parsed.code, 1) << parsed.err; // its status: a test failed
  struct row {
    const char* name;
    bool ok;
  } rows[] = {{"a\\# SKIP", false}, {"b\\\\# TODO", true}};
  std::vector<nlohmann::json> asserts;
  for (auto& event : nlohmann::json::parse(parsed.out))
    if (event[0] == "assert") asserts.push_back(event[1]);
  ASSERT_EQ(asserts.size(), std::size(rows)) << parsed.out;
  for (size_t i = 0; i < asserts.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(asserts[i].value("name", ""), rows[i].name) << asserts[i];
    EXPECT_EQ(asserts[i].value("ok", !rows[i].ok), rows[i].ok);
    EXPECT_FALSE(asserts[i].contains("skip")) << asserts[i];
    EXPECT_FALSE(asserts[i].contains("todo")) << asserts[i];
  }
  auto proved = shell("cd '" + dir_ + "' && prove --exec cat hash.tap");
  EXPECT_NE(proved.code, 0);
  EXPECT_NE(proved.out.find("Failed test:  1"), std::string::npos) << proved.out;
}

// A patch of the banner's first bytes: "ADDRESS=HEX".
std::string banner_patch(const std::string& hex) {
  e2e::elf_bytes elf;
  auto at = elf.b.find("BEGIN TEST");
  uint32_t address = 0;
  for (auto* p : elf.loads())
    if (at >= p->p_offset && at < p->p_offset + p->p_filesz) address = p->p_vaddr + static_cast<uint32_t>(at - p->p_offset);
  EXPECT_NE(address, 0u);
  char patch[64];
  std::snprintf(patch, sizeof patch, "0x%x=", address);
  return patch + hex;
}

// NAME.log is cat on a terminal and grepped for its verdict: guest text in it is escaped as the text report shows it.
TEST_F(suite_tool, a_log_file_shows_guest_text_escaped) {
  write("g.suite", "[bytes]\nimage = kernel.elf\npatch = " + banner_patch("1b5b324a0d") + "\n[forged]\nimage = kernel.elf\npatch = " +
                       banner_patch("564552444943543a") + "\n"); // ESC [2J CR; "VERDICT:"
  ASSERT_EQ(run({"g.suite"}).code, 0);
  auto bytes = read("logs/bytes.log"), forged = read("logs/forged.log");
  EXPECT_NE(bytes.find("\n\\x1b[2J\\r TEST: tovrask\n"), std::string::npos) << bytes;
  EXPECT_EQ(bytes.find('\x1b'), std::string::npos) << bytes;
  EXPECT_NE(forged.find("\n\\x56ERDICT:ST: tovrask\nVERDICT: PASS"), std::string::npos) << forged;
}

TEST_F(suite_tool, junit_is_read_by_junitparser) {
  // The banner's first bytes made into ones that are not XML characters.
  std::string patch = banner_patch("01ff1b");
  write("j.suite", e2e::slurp(dir_ + "/t.suite") + "\n[bytes]\nimage = kernel.elf\npatch = " + patch +
                       "\n[x<y & \"z\" 'q'>]\nimage = kernel.elf\n");

  auto r = run({"j.suite", "pass", "wrong", "host", "bytes", "x<*", "--junit", "out.xml", "--json", "out.json"});
  EXPECT_EQ(r.code, 1);
  write("read.py", R"(import sys, junitparser
xml = junitparser.JUnitXml.fromfile(sys.argv[1])
for suite in xml:
    print("suite", suite.name, suite.tests, suite.failures, suite.errors)
    for case in suite:
        kinds = [(type(x).__name__, x.message) for x in case.result]
        print("case", case.name, case.time > 0, kinds)
        print("out", repr(case.system_out))
)");
  auto parsed = shell("cd '" + dir_ + "' && /usr/bin/python3 read.py out.xml");
  ASSERT_EQ(parsed.code, 0) << parsed.err;
  auto& o = parsed.out;
  EXPECT_NE(o.find("suite j 5 1 0\n"), std::string::npos) << o;
  EXPECT_NE(o.find("case x<y & \"z\" 'q'> True []\n"), std::string::npos) << o; // markup in a name read back as written
  EXPECT_NE(o.find("case pass True []\n"), std::string::npos) << o;
  EXPECT_NE(o.find("case wrong True [('Failure', 'FAIL, exit hypercall with status 0xbad"), std::string::npos) << o;
  EXPECT_NE(o.find("; expected PASS')]\n"), std::string::npos) << o;
  EXPECT_NE(o.find("case host True []\n"), std::string::npos) << o;
  EXPECT_NE(o.find("Double fault!"), std::string::npos) << o;
  EXPECT_NE(o.find("out '$ tovrask run --patch=0x"), std::string::npos) << o;
  // Escaped in the log as on a terminal, and its backslashes kept apart from XML's own \xHH.
  EXPECT_NE(o.find("\\\\\\\\x01\\\\\\\\xff\\\\\\\\x1bIN TEST: tovrask\\n"), std::string::npos) << o;
  EXPECT_EQ(r.err, "");

  auto j = nlohmann::json::parse(read("out.json"));
  ASSERT_EQ(j.size(), 5u);
  EXPECT_EQ(j[0]["name"], "pass");
  EXPECT_EQ(j[0]["met"], true);
  EXPECT_EQ(j[0]["outcome"]["verdict"], "PASS");
  EXPECT_EQ(j[0]["outcome"]["log"], nlohmann::json::array({"BEGIN TEST: tovrask"}));
  EXPECT_EQ(j[1]["outcome"]["mode"], "host"); // file order
  EXPECT_EQ(j[1]["expect"], "HOST-END");
  EXPECT_EQ(j[1]["outcome"]["screen_text"].size(), 25u);
  EXPECT_EQ(j[1]["groups"], nlohmann::json::array({"host"}));
  EXPECT_EQ(j[2]["expect"], "PASS");
  EXPECT_EQ(j[2]["met"], false);
  EXPECT_EQ(j[2]["outcome"]["config"]["hv_fault"], "eax-clobbered");
  // The guest's bytes that are not UTF-8 kept exactly, from a worker process and from -j 1 alike.
  EXPECT_EQ(j[3]["name"], "bytes");
  EXPECT_EQ(j[3]["outcome"]["log_bytes"][0].get<std::string>().substr(0, 6), "01ff1b") << j[3]["outcome"]["log_bytes"];
  ASSERT_EQ(run({"j.suite", "bytes", "-j", "1", "--json", "one.json"}).code, 0);
  EXPECT_EQ(nlohmann::json::parse(read("one.json"))[0]["outcome"]["log_bytes"], j[3]["outcome"]["log_bytes"]);
}

TEST_F(suite_tool, many_jobs_give_what_one_gives) {
  std::string text;
  for (int i = 0; i < 40; ++i) {
    text += "[e" + std::to_string(i) + "]\nimage = kernel.elf\n";
    if (i % 3 == 1) text += "mode = host\ncmdline = w" + std::to_string(i) + "\n";
    if (i % 3 == 2) text += "hv-fault = eax-clobbered\nexpect = FAIL\n";
    if (i % 5 == 0 && i % 3 != 1) text += "memory = " + std::to_string(20 + i) + "\n";
  }
  write("many.suite", text);
  ASSERT_EQ(run({"many.suite", "-j", "1", "--json", "one.json"}).code, 0);
  ASSERT_EQ(run({"many.suite", "-j", "8", "--json", "eight.json"}).code, 0);
  auto one = nlohmann::json::parse(read("one.json")), eight = nlohmann::json::parse(read("eight.json"));
  ASSERT_EQ(one.size(), 40u);
  for (size_t i = 0; i < one.size(); ++i) {
    EXPECT_EQ(one[i]["name"], eight[i]["name"]);
    EXPECT_EQ(one[i]["outcome"]["verdict"], eight[i]["outcome"]["verdict"]);
    EXPECT_EQ(one[i]["outcome"]["log"], eight[i]["outcome"]["log"]);
    EXPECT_EQ(one[i]["outcome"]["instructions"], eight[i]["outcome"]["instructions"]);
  }
}

} // namespace
