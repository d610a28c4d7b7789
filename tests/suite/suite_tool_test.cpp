// `tovrask suite` end to end: selection, exit codes, logs and logs.old, and its TAP and JUnit read by prove and junitparser.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "suite_fixture.h"

namespace {

namespace fs = std::filesystem;
using suite_test::suite_tool;
using suite_test::banner_patch;

using names = std::vector<std::string>;

// Checks the suite command from outside: its exit code, its two output streams and the files it
// leaves in the fixture's folder dir_. Many tests select entries of t.suite; the others write a
// suite file of their own first. Exit 0 means that the expectations were met, 1 that one was not,
// 2 that the input was refused before anything ran, and 4 that a result could not be written after
// the run. Setting QEMU to a small script makes a worker die or hang on demand. Runs within one
// test build on each other, since each may move the logs of the one before.
TEST_F(suite_tool, list_shows_the_selection_and_runs_nothing) {
  auto r = run({"t.suite", "-l"});
  EXPECT_EQ(r.code, 0);
  // Names are padded to the longest one selected plus two spaces: frames-4099 has 11 characters,
  // so groups start at column 13 here. The shorter selection further down starts them at column
  // 12, after host-crash.
  EXPECT_EQ(r.out, "pass         \ncaught       hv\nframes-4099  frames\nhost         host\n");
  EXPECT_FALSE(exists("logs"));
  EXPECT_EQ(listed({"-g", "host"}), (names{"host", "host-crash"}));
  // Several globs add up, and a glob also reaches entries that a plain run leaves out, such as
  // host-crash and wrong.
  EXPECT_EQ(listed({"host*", "w*"}), (names{"host", "host-crash", "wrong"}));
  EXPECT_EQ(listed({"-g", "nodefault"}), (names{"host-crash", "wrong", "no-qemu"}));
  // Two -g options add up, but globs and groups narrow each other: "*" alone matches all seven
  // entries, and only the two in hv or broken remain.
  EXPECT_EQ(listed({"*", "-g", "hv", "-g", "broken"}), (names{"caught", "wrong"}));
  EXPECT_EQ(listed({"-a"}), (names{"pass", "caught", "frames-4099", "host", "host-crash", "wrong", "no-qemu"})); // nodefault ones too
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
  // The empty selection leaves the nodefault entries out and "*" brings them in, so both kinds of
  // selection are split.
  for (auto sel : {names{}, names{"*"}}) {
    auto whole = listed(sel);
    // A multiset keeps duplicates, so an entry handed to two shards makes the comparison fail just
    // as a lost one does.
    std::multiset<std::string> together;
    for (int k = 1; k <= 3; ++k) {
      auto a = sel;
      a.push_back("--shard");
      a.push_back(std::to_string(k) + "/3");
      for (auto& n : listed(a)) together.insert(n);
    }
    EXPECT_EQ(together, std::multiset<std::string>(whole.begin(), whole.end()));
  }
  // Of the four default entries, the second of three shards gets exactly the second one. This pins
  // how entries are dealt out, which the union above cannot show.
  EXPECT_EQ(listed({"--shard", "2/3"}), (names{"caught"}));
}

TEST_F(suite_tool, every_met_expectation_is_exit_0) {
  auto r = run({"t.suite", "-j", "3"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  // Three jobs may finish in any order, so each line is searched for by itself rather than
  // comparing the whole report.
  EXPECT_NE(r.out.find("met    pass: PASS as expected (exit hypercall with status 0)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("met    caught: FAIL as expected ("), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("met    frames-4099: ERROR as expected ("), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("met    host: HOST-END as expected ("), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\r'), std::string::npos) << "no progress line off a terminal";
  EXPECT_NE(r.out.find("\nsuite: 4 met, 0 unmet, 0 skipped\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

TEST_F(suite_tool, an_unmet_expectation_or_no_verdict_is_exit_1) {
  // Both entries are named because wrong is a nodefault entry, which a plain run would not select.
  auto r = run({"t.suite", "pass", "wrong"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("UNMET  wrong: FAIL, expected PASS (exit hypercall with status 0xbad"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("suite: 1 met, 1 unmet, 0 skipped\n"), std::string::npos) << r.out;
  // QEMU starts and ends at once: no verdict, which meets no expectation, not even ERROR; and a QEMU that says
  // nothing leaves no empty line in the reason.
  auto silent = run({"t.suite", "no-qemu"}, "QEMU=/bin/false");
  EXPECT_EQ(silent.code, 1);
  EXPECT_NE(silent.out.find("UNMET  no-qemu: no verdict, expected ERROR ("), std::string::npos) << silent.out;
  // The reason has to close right after the socket's path; output of QEMU, even a blank line,
  // would come between the path and the bracket.
  EXPECT_NE(silent.out.find("gdb.sock)\n"), std::string::npos) << silent.out;
}

// A worker process that dies takes only the entry it was running.
TEST_F(suite_tool, a_dead_worker_ends_its_entry_with_no_verdict) {
  // The script runs in QEMU's place, so its parent is the worker that started it, and signal 9
  // gives that worker no chance to report.
  write("killer", "#!/bin/sh\nkill -9 $PPID\n");
  fs::permissions(dir_ + "/killer", fs::perms::owner_all);
  // The fatal entry stands in the middle, so that other entries are still waiting or running when
  // its worker dies.
  auto r = run({"t.suite", "-j", "2", "pass", "caught", "no-qemu", "host", "frames-4099"}, "QEMU=./killer");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("UNMET  no-qemu: no verdict, expected ERROR (the worker running it died of signal 9"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("suite: 4 met, 1 unmet, 0 skipped\n"), std::string::npos) << r.out;
  // The entry whose worker died still gets a log file, with the cause of death on its verdict
  // line.
  EXPECT_NE(read("logs/no-qemu.log").find("VERDICT: none (the worker running it died of signal 9"), std::string::npos);
}

// A worker that never comes back is stopped past twice the entry's time limit and 10 s; another takes its place.
TEST_F(suite_tool, a_stuck_worker_is_given_up_on) {
  // A stopped process stays alive and gives no exit status to wait for, so only the clock can tell
  // that this worker is lost.
  write("stopper", "#!/bin/sh\nkill -STOP $PPID\n");
  fs::permissions(dir_ + "/stopper", fs::perms::owner_all);
  write("s.suite", "[stuck]\nimage = kernel.elf\nmode = host\nbackend = qemu\ntimeout = 0.5\n"
                   "[a]\nimage = kernel.elf\n[b]\nimage = kernel.elf\nmode = host\n[c]\nimage = kernel.elf\n");
  // This test takes at least 11 s, the time the suite allows the stuck entry.
  auto r = run({"s.suite", "-j", "2"}, "QEMU=./stopper");
  EXPECT_EQ(r.code, 1);
  // The limit is twice the timeout plus 10 s: 2 * 0.5 + 10 = 11. The entry has no expect line, so
  // HOST-END is what mode = host expects by default.
  EXPECT_NE(r.out.find("UNMET  stuck: no verdict, expected HOST-END (the worker running it was stopped after 11 s: the run did not end)"),
            std::string::npos) << r.out;
  EXPECT_NE(r.out.find("suite: 3 met, 1 unmet, 0 skipped\n"), std::string::npos) << r.out;
}

// A suite killed from outside (a CI job's time limit) takes its workers with it at once.
TEST_F(suite_tool, a_killed_suite_leaves_no_worker_running) {
  // The budget is set so high that the 5 s timeout is what ends an entry. The kill after 0.5 s
  // therefore finds both workers busy, and one that survived it would still be running at the
  // check half a second later.
  std::string spin = "image = kernel.elf\npatch = test_main=90ebfd\nbudget = 1000000000000\ntimeout = 5\nexpect = TIMEOUT\n";
  write("spin.suite", "[spin1]\n" + spin + "[spin2]\n" + spin);
  // The workers are the processes whose parent field in /proc/PID/stat is the suite's pid. They
  // must be collected before the kill, because orphans get a new parent and could no longer be
  // found. A survivor is reported as alive and then killed, so that a failing test leaves nothing
  // running.
  auto r = shell("cd '" + dir_ + "' && { '" TOVRASK_TOOL "' suite spin.suite -j 2 & p=$!; sleep 0.5; "
                 "ws=$(for s in /proc/[0-9]*/stat; do read -r pid comm state ppid rest <\"$s\" 2>/dev/null; "
                 "[ \"$ppid\" = \"$p\" ] && echo $pid; done); "
                 "kill -TERM $p; sleep 0.5; echo workers $ws; "
                 "for w in $ws; do read -r pid comm state rest </proc/$w/stat 2>/dev/null && [ \"$state\" != Z ] && echo alive $w && kill -KILL $w; "
                 "done; wait; }"); // a dead worker may stay a zombie where nothing reaps orphans
  // With no worker found, echo prints "workers" with no space after it, so this search already
  // fails on an empty list.
  EXPECT_NE(r.out.find("workers "), std::string::npos) << r.out;
  // The suite shares this output stream, so a single line also means that it printed no report
  // before it died.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  EXPECT_EQ(r.out.find("alive"), std::string::npos) << r.out;
  // Each pid adds one space: "workers 412 413" has two. Without this count the test could pass
  // after seeing just one worker.
  EXPECT_GE(std::count(r.out.begin(), r.out.end(), ' '), 2) << "two workers seen: " << r.out;
}

TEST_F(suite_tool, bad_suite_or_usage_is_exit_2_and_nothing_runs) {
  // A folder with a log in it is there before the refused runs, so that moving or clearing it too
  // early would show at the end.
  fs::create_directories(dir_ + "/logs");
  write("logs/keep.log", "x");
  write("bad.suite", "[a]\nimage = kernel.elf\n[b]\nimage = kernel.elf\nmemory = 9999\n");
  // Each row gives the arguments, an optional environment setting and the complete error text. A
  // near miss gets a suggestion, as hots does with host, while nosuch is close to no group and
  // gets none.
  struct row {
    std::vector<std::string> args;
    std::string env, err;
  } rows[] = {
      {{"bad.suite"}, "", "bad.suite:5: memory: Value 9999 not in range 2 to 512\n"},
      {{"missing.suite"}, "", "suite missing.suite: cannot open: No such file or directory\n"},
      {{"t.suite", "--shard", "4/3"}, "", "tovrask: --shard takes K/N with 1 <= K <= N, e.g. 2/4, not 4/3\n"},
      {{"t.suite", "-g", "nosuch"}, "", "tovrask: no entry of t.suite is in the group nosuch\n"},
      {{"t.suite", "nosuch*"}, "", "tovrask: no entry of t.suite is named nosuch*\n"},
      {{"t.suite", "-g", "hots"}, "", "tovrask: no entry of t.suite is in the group hots (did you mean host?)\n"},
      {{"t.suite", "-g", "nodefalt"}, "", "tovrask: no entry of t.suite is in the group nodefalt (did you mean nodefault?)\n"},
      {{"t.suite", "cuaght"}, "", "tovrask: no entry of t.suite is named cuaght (did you mean caught?)\n"},
      {{"t.suite", "--shrad", "1/2"}, "", "tovrask: suite has no option --shrad (did you mean --shard?); see tovrask suite --help\n"},
      {{"t.suite", "-a", "pass"}, "", "tovrask: -a selects every entry: give it without NAME-GLOB or -g\n"},
      {{"t.suite"}, "TIMEOUT=soon", "tovrask: TIMEOUT=soon: a number of seconds from 0.001 to 86400\n"},
      {{"t.suite"}, "TIMEOUT=100000", "tovrask: TIMEOUT=100000: a number of seconds from 0.001 to 86400\n"}, // not blamed on an entry
      {{"t.suite"}, "TIMEOUT=nan", "tovrask: TIMEOUT=nan: a number of seconds from 0.001 to 86400\n"},
      {{"t.suite", "--image", "nowhere.elf"}, "", "--image: nowhere.elf: cannot open: No such file or directory\n"},
      {{"t.suite", "--junit", "no/such/dir/j.xml"}, "", "tovrask: no/such/dir/j.xml: no folder no/such/dir\n"},
  };
  // The error is compared in full and standard output must be empty, so a run that started and
  // then failed would not pass.
  for (auto& r : rows) {
    auto got = run(r.args, r.env);
    EXPECT_EQ(got.code, 2) << r.err;
    EXPECT_EQ(got.err, r.err);
    EXPECT_EQ(got.out, "");
  }
  // For these three only the exit code is fixed; their wording may change without breaking the
  // test.
  EXPECT_EQ(run({"t.suite", "-j", "0"}).code, 2);
  EXPECT_EQ(run({"t.suite", "--bogus"}).code, 2);
  EXPECT_EQ(run({}).code, 2);
  EXPECT_EQ(read("logs/keep.log"), "x"); // the logs were left alone
  EXPECT_FALSE(exists("logs.old"));
}

// After entries ran, a report or log that cannot be written is the tool failing (4), never bad input (2): CI must
// not read it as "nothing ran". A file-size limit of 1 KiB lets the small logs through and stops the JSON.
TEST_F(suite_tool, a_report_that_cannot_be_written_after_the_run_is_exit_4) {
  // The first row gets its log written and fails on the JSON report; in the second the log of host
  // is itself too large.
  struct row {
    std::vector<std::string> args;
    std::string err;
  } rows[] = {
      {{"t.suite", "pass", "--json", "out.json"}, "tovrask: out.json: cannot write: File too large\n"},
      {{"t.suite", "host"}, "tovrask: logs: logs/host.log: File too large\n"},
  };
  for (auto& r : rows) {
    // Going over the limit raises SIGXFSZ, which ends a process by default. The empty trap makes
    // the shell ignore it, the tool inherits that, and its write fails with "File too large"
    // instead.
    std::string cmd = "cd '" + dir_ + "' && trap '' XFSZ && ulimit -f 1 && '" TOVRASK_TOOL "' suite";
    // Arguments are put in single quotes for the shell, so none of the rows may contain a single
    // quote.
    for (auto& a : r.args) cmd += " '" + a + "'";
    auto got = shell(cmd);
    EXPECT_EQ(got.code, 4) << r.err;
    EXPECT_EQ(got.err, r.err);
    // The summary still counts the entry as met: the exit code tells of the failed write, not of
    // the entry's result.
    EXPECT_NE(got.out.find("suite: 1 met, 0 unmet, 0 skipped\n"), std::string::npos) << got.out;
  }
}

TEST_F(suite_tool, logs_per_entry_with_the_previous_run_kept) {
  ASSERT_EQ(run({"t.suite", "pass"}).code, 0);
  auto log = read("logs/pass.log");
  // The whole file is compared, which fixes the order: the command, the guest's text, the verdict,
  // then the expectation.
  EXPECT_EQ(log, "$ tovrask run -- kernel.elf\nBEGIN TEST: tovrask\nVERDICT: PASS (exit hypercall with status 0)\nEXPECTED: PASS (met)\n");

  // The time limit comes from the environment here, and has to show up as --timeout=7 in the
  // command that the log records.
  ASSERT_EQ(run({"t.suite", "host"}, "TIMEOUT=7").code, 0);
  // The second run moved the whole folder to logs.old, so the log of pass is found there unchanged
  // and no longer in logs.
  EXPECT_EQ(read("logs.old/pass.log"), log);
  EXPECT_FALSE(exists("logs/pass.log"));
  auto host = read("logs/host.log");
  // rfind with position 0 can match only at the start, so this checks the first line. The option
  // with a space in it is quoted so that a shell takes it as one word.
  EXPECT_EQ(host.rfind("$ tovrask run --mode=host '--cmdline=a b=c' --timeout=7 -- kernel.elf\n", 0), 0u) << host;
  EXPECT_NE(host.find("Double fault!"), std::string::npos) << "the screen";
  EXPECT_NE(host.find("\nVERDICT: HOST-END"), std::string::npos);

  // The log's first line runs the same run.
  std::string command = host.substr(2, host.find('\n') - 2);
  // The "$ " prompt was cut off above; here the leading word tovrask is replaced by the path of
  // the tool under test, and the rest of the line goes to the shell as logged.
  auto again = shell("cd '" + dir_ + "' && '" TOVRASK_TOOL "'" + command.substr(std::string("tovrask").size()));
  EXPECT_EQ(again.code, 0) << again.err;
  // Only the verdict line is compared, up to its newline, because the log goes on with an EXPECTED
  // line.
  auto verdict = host.substr(host.find("VERDICT:"));
  EXPECT_NE(again.out.find(verdict.substr(0, verdict.find('\n'))), std::string::npos) << again.out;

  // Another --logs folder has its own .old beside it, so the default logs folder keeps the log of
  // host.
  ASSERT_EQ(run({"t.suite", "pass", "--logs", "elsewhere"}).code, 0);
  EXPECT_TRUE(exists("elsewhere/pass.log"));
  EXPECT_TRUE(exists("logs/host.log"));
  // A trailing slash names the same folder, kept beside it as elsewhere.old.
  ASSERT_EQ(run({"t.suite", "host", "--logs", "elsewhere/"}).code, 0);
  EXPECT_TRUE(exists("elsewhere/host.log"));
  EXPECT_TRUE(exists("elsewhere.old/pass.log"));
  // Neither an empty name nor an existing file can serve as the folder; both count as bad input
  // and give exit code 2.
  for (auto [logs, err] : {std::pair{"", "tovrask: --logs needs a folder\n"}, std::pair{"t.suite", "tovrask: --logs t.suite: not a folder\n"}}) {
    auto bad = run({"t.suite", "pass", "--logs", logs});
    EXPECT_EQ(bad.code, 2) << logs;
    EXPECT_EQ(bad.err, err);
  }

  EXPECT_EQ(read("logs/.tovrask-suite-logs"), "Made by tovrask suite, which moves or removes this folder on its next runs.\n");
}

// Only a folder this command made, marked as such and holding nothing but its logs, is moved or removed; any
// other folder that holds anything is refused before anything moves, and left as it was.
TEST_F(suite_tool, a_logs_folder_not_made_by_the_suite_is_left_alone) {
  // The mark must match to the last character: one row adds a single x to it and expects a
  // refusal.
  const std::string mark = "Made by tovrask suite, which moves or removes this folder on its next runs.\n";
  struct row {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files; // made before the run
    std::vector<std::string> args;
    std::string err; // empty: the run goes ahead
  } rows[] = {
      {"a user's logs.old beside the suite's logs", {{"logs/.tovrask-suite-logs", mark}, {"logs/pass.log", "$ tovrask run x\n"},
        {"logs.old/notes.log", "mine"}}, {},
       "tovrask: --logs logs: logs.old is not a logs folder this command made (no .tovrask-suite-logs); not removed\n"},
      {"an application's logs", {{"applogs/server.log", "s"}, {"applogs/access.log", "a"}}, {"--logs", "applogs"},
       "tovrask: --logs applogs: is not a logs folder this command made (no .tovrask-suite-logs); not moved to applogs.old\n"},
      {"a note of the user's dropped into the suite's folder", {{"logs/.tovrask-suite-logs", mark}, {"logs/notes.log", "mine"}}, {},
       "tovrask: --logs logs: is not a logs folder this command made (notes.log); not moved to logs.old\n"},
      {"a mark with other text", {{"logs/.tovrask-suite-logs", mark + "x"}, {"logs/pass.log", "$ tovrask run x\n"}}, {},
       "tovrask: --logs logs: is not a logs folder this command made (no .tovrask-suite-logs); not moved to logs.old\n"},
      {"a folder in the suite's folder", {{"logs/.tovrask-suite-logs", mark}, {"logs/sub/x.log", "$ tovrask run x\n"}}, {},
       "tovrask: --logs logs: is not a logs folder this command made (sub); not moved to logs.old\n"},
      {"logs of an earlier tovrask, without the mark", {{"logs/a.log", "$ tovrask run a\n"}}, {},
       "tovrask: --logs logs: is not a logs folder this command made (no .tovrask-suite-logs); not moved to logs.old\n"},
      {"an empty folder of the user's, taken as it is", {}, {"--logs", "empty"}, ""},
      {"the suite's own folders", {{"logs/.tovrask-suite-logs", mark}, {"logs/a.log", "$ tovrask run a\n"},
        {"logs.old/.tovrask-suite-logs", mark}, {"logs.old/b.log", "$ tovrask run b\n"}}, {}, ""},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Every row starts without the folders of the row before; otherwise a leftover folder or mark
    // could decide its outcome.
    for (auto d : {"logs", "logs.old", "applogs", "applogs.old", "empty", "empty.old"}) fs::remove_all(dir_ + "/" + d);
    fs::create_directories(dir_ + "/empty");
    for (auto& [name, text] : r.files) {
      fs::create_directories(fs::path(dir_ + "/" + name).parent_path());
      write(name, text);
    }
    auto args = r.args;
    // The row's own arguments follow t.suite and pass, so a row without any uses the default logs
    // folder.
    args.insert(args.begin(), {"t.suite", "pass"});
    auto got = run(args);
    if (!r.err.empty()) {
      EXPECT_EQ(got.code, 2);
      EXPECT_EQ(got.err, r.err);
      // A refusal must leave every file as it was, including those in the folder that by itself
      // would have qualified to be moved.
      for (auto& [name, text] : r.files) EXPECT_EQ(read(name), text) << name;
      EXPECT_FALSE(exists("applogs.old"));
      continue;
    }
    EXPECT_EQ(got.code, 0) << got.err;
    // Rows with arguments give --logs first, so the folder is the second element.
    std::string logs = r.args.empty() ? "logs" : r.args[1];
    EXPECT_TRUE(exists(logs + "/pass.log"));
    EXPECT_EQ(read(logs + "/.tovrask-suite-logs"), mark);
    // Just the last row gets here. Its logs became logs.old, so a.log is there; b.log is gone
    // because the earlier logs.old is replaced, not merged.
    if (logs == "logs") {
      EXPECT_EQ(read("logs.old/a.log"), "$ tovrask run a\n");
      EXPECT_FALSE(exists("logs.old/b.log"));
    }
  }
}

TEST_F(suite_tool, tap_is_read_by_prove) {
  auto all = run({"t.suite", "--tap"});
  EXPECT_EQ(all.code, 0);
  write("all.tap", all.out);
  auto proved = shell("cd '" + dir_ + "' && prove --exec cat all.tap");
  EXPECT_EQ(proved.code, 0) << proved.out << proved.err;
  EXPECT_NE(proved.out.find("Result: PASS"), std::string::npos) << proved.out;

  auto some = run({"t.suite", "--tap", "-j", "1", "pass", "wrong", "caught"}); // numbered as they end: one job runs them in order
  EXPECT_EQ(some.code, 1);
  write("some.tap", some.out);
  EXPECT_NE(some.out.find("ok 1 - pass: PASS as expected (exit hypercall with status 0)\n# verdict: PASS, exit hypercall with status 0\n"
                          "# expected: PASS\n# BEGIN TEST: tovrask\n"),
            std::string::npos) << some.out;
  proved = shell("cd '" + dir_ + "' && prove -v --exec cat some.tap");
  EXPECT_NE(proved.code, 0);
  EXPECT_NE(proved.out.find("Failed test:  3"), std::string::npos) << proved.out; // wrong, third in the file
  EXPECT_NE(proved.out.find("Tests=3"), std::string::npos) << proved.out;
  // Without -v, prove shows a failed test's description: its verdict, what was expected and why.
  proved = shell("cd '" + dir_ + "' && prove -f --exec cat some.tap");
  EXPECT_NE(proved.out.find("not ok 3 - wrong: FAIL, expected PASS (exit hypercall with status 0xbad)\n"), std::string::npos)
      << proved.out;
}

TEST_F(suite_tool, a_backslash_before_a_hash_in_a_name_starts_no_directive) {
  // Names that a description escaped for "#" alone turns into "\\# SKIP":
  // an escaped backslash, then a directive, to a TAP 14 reader.
  write("hash.suite", "[a\\# SKIP]\nimage = kernel.elf\nhv-fault = eax-clobbered\n"
                      "[b\\\\# TODO]\nimage = kernel.elf\n");
  auto tap = run({"hash.suite", "--tap", "-j", "1"}); // numbered as they end: one job keeps the file's order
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
    EXPECT_EQ(asserts[i].value("name", "").rfind(std::string(rows[i].name) + ": ", 0), 0u) << asserts[i]; // then its verdict
    EXPECT_EQ(asserts[i].value("ok", !rows[i].ok), rows[i].ok);
    EXPECT_FALSE(asserts[i].contains("skip")) << asserts[i];
    EXPECT_FALSE(asserts[i].contains("todo")) << asserts[i];
  }
  auto proved = shell("cd '" + dir_ + "' && prove --exec cat hash.tap");
  EXPECT_NE(proved.code, 0);
  EXPECT_NE(proved.out.find("Failed test:  1"), std::string::npos) << proved.out;
}

// NAME.log is cat on a terminal and grepped for its verdict: guest text in it is escaped as the text report shows it.
TEST_F(suite_tool, a_log_file_shows_guest_text_escaped) {
  // A banner that is not the test's own leaves the test unseen: FAIL.
  write("g.suite", "[bytes]\nimage = kernel.elf\nexpect = FAIL\npatch = " + banner_patch("1b5b324a0d") +
                       "\n[forged]\nimage = kernel.elf\nexpect = FAIL\npatch = " + banner_patch("564552444943543a") + "\n"); // ESC [2J CR; "VERDICT:"
  ASSERT_EQ(run({"g.suite"}).code, 0);
  auto bytes = read("logs/bytes.log"), forged = read("logs/forged.log");
  EXPECT_NE(bytes.find("\n\\x1b[2J\\r TEST: tovrask\n"), std::string::npos) << bytes;
  EXPECT_EQ(bytes.find('\x1b'), std::string::npos) << bytes;
  EXPECT_NE(forged.find("\n\\x56ERDICT:ST: tovrask\nVERDICT: FAIL (exit hypercall with status 0, but SET_HANDLER for vector 14 before the test's banner"),
            std::string::npos)
      << forged;
}

TEST_F(suite_tool, junit_is_read_by_junitparser) {
  // The banner's first bytes made into ones that are not XML characters.
  std::string patch = banner_patch("01ff1b");
  write("j.suite", e2e::slurp(dir_ + "/t.suite") + "\n[bytes]\nimage = kernel.elf\nexpect = FAIL\npatch = " + patch +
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
  EXPECT_NE(o.find("case wrong True [('Failure', \"FAIL, exit hypercall with status 0xbad"), std::string::npos) << o;
  EXPECT_NE(o.find("; expected PASS; EAX at the handler's entry: expected EAX == [ESP] (0x37373737), observed EAX 0x0, [ESP] 0x37373737 at test_fault_handler\")]\n"),
            std::string::npos)
      << o;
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
  // The 40 entries take turns by i % 3: a plain run, a host run with its own command line, and a
  // faulty run that expects FAIL. A neighbour's settings or output carried over would thus change
  // a result.
  std::string text;
  for (int i = 0; i < 40; ++i) {
    text += "[e" + std::to_string(i) + "]\nimage = kernel.elf\n";
    if (i % 3 == 1) text += "mode = host\ncmdline = w" + std::to_string(i) + "\n";
    if (i % 3 == 2) text += "hv-fault = eax-clobbered\nexpect = FAIL\n";
    // Host entries are left out. The sizes run from 20 for e0 to 55 for e35, inside the accepted
    // range of 2 to 512.
    if (i % 5 == 0 && i % 3 != 1) text += "memory = " + std::to_string(20 + i) + "\n";
  }
  write("many.suite", text);
  // Every entry expects what it really gives, so both runs must exit with 0 and any difference
  // lies in the details compared below.
  ASSERT_EQ(run({"many.suite", "-j", "1", "--json", "one.json"}).code, 0);
  ASSERT_EQ(run({"many.suite", "-j", "8", "--json", "eight.json"}).code, 0);
  auto one = nlohmann::json::parse(read("one.json")), eight = nlohmann::json::parse(read("eight.json"));
  ASSERT_EQ(one.size(), 40u);
  for (size_t i = 0; i < one.size(); ++i) {
    EXPECT_EQ(one[i]["name"], eight[i]["name"]);
    EXPECT_EQ(one[i]["outcome"]["verdict"], eight[i]["outcome"]["verdict"]);
    EXPECT_EQ(one[i]["outcome"]["log"], eight[i]["outcome"]["log"]);
    // The instruction count is the strictest of these checks: it must be equal whichever worker
    // ran the entry and whatever that worker ran before.
    EXPECT_EQ(one[i]["outcome"]["instructions"], eight[i]["outcome"]["instructions"]);
  }
}

} // namespace
