// --coverage on the real image, read back by lcov and genhtml: the failure line, host start-up, the refusals.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "coverage/block_record.h"
#include "coverage/code_bytes.h"
#include "e2e.h"

namespace {

using e2e::run_tool;
using e2e::slurp;
using e2e::tmp;

// Runs the tool with --coverage as a user would and checks the tracefile from two sides: parsed
// here into maps, and read by lcov and genhtml. covered() runs the image, checks the exit code and
// parses the file left in the shared temporary directory, where later steps find it again as the
// run's name plus .info. line_of() finds source lines by their text, so expectations follow edits
// to the kernel sources. One test needs no run of the tool and feeds block events straight to a
// block_record.
const std::string kernel_dir = TOVRASK_SOURCE_DIR "/kernel";

// The maps compare by value, which lets the suite test set two tracefiles side by side with ==.
// Branch counts stay text, so "-" and "0" (reached, but never left that way) remain different.
struct source_file {
  std::map<int, long> lines;                          // DA
  std::map<std::string, std::pair<int, long>> functions; // FN line, FNDA count
  std::map<std::string, std::string> branches;         // BRDA "line,block,branch" -> taken ("-": never reached)
};
using tracefile = std::map<std::string, source_file>;

// An SF row chooses the entry that later rows fill, so it must come before any DA, FN, FNDA or
// BRDA row: f is null until then. A second record for the same path goes into the same entry,
// where an equal key replaces the earlier value. Rows with other keys, such as TN, the totals and
// end_of_record, are passed over.
tracefile parse(const std::string& text) {
  tracefile t;
  std::istringstream in(text);
  std::string row;
  source_file* f = nullptr;
  while (std::getline(in, row)) {
    auto colon = row.find(':');
    std::string key = row.substr(0, colon), value = colon == std::string::npos ? "" : row.substr(colon + 1);
    auto comma = value.find(',');
    if (key == "SF") f = &t[value];
    else if (key == "DA") f->lines[std::stoi(value)] = std::stol(value.substr(comma + 1));
    else if (key == "FN") f->functions[value.substr(comma + 1)].first = std::stoi(value);
    else if (key == "FNDA") f->functions[value.substr(comma + 1)].second = std::stol(value);
    else if (key == "BRDA") f->branches[value.substr(0, value.rfind(','))] = value.substr(value.rfind(',') + 1);
  }
  return t;
}

// The tool's tracefile for a run with these arguments.
tracefile covered(const std::string& name, std::vector<std::string> args, int expected_code) {
  std::string file = tmp().dir() + "/" + name + ".info";
  args.insert(args.begin(), {"run", TOVRASK_IMAGE, "--coverage", file});
  auto r = run_tool(args);
  // An ASSERT_ macro cannot stand in a function that returns a value, so a wrong code is recorded
  // and parsing goes on. Callers still have to check that the entries they need are there.
  EXPECT_EQ(r.code, expected_code) << r.err;
  return parse(slurp(file));
}

struct shell_result {
  int code;
  std::string out;
};
// Both output streams go to one file that the next call overwrites, so its text is read back
// before returning.
shell_result shell(const std::string& cmd) {
  std::string out = tmp().dir() + "/shell.out";
  int status = std::system((cmd + " >'" + out + "' 2>&1").c_str());
  // A command ended by a signal gives -1, which equals no real exit code and so fails a comparison
  // with any expected one.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out)};
}

// lcov --summary's count of lines hit and lines found.
std::pair<int, int> lcov_lines(const std::string& file) {
  auto r = shell("'" LCOV "' --summary '" + file + "'");
  EXPECT_EQ(r.code, 0) << r.out;
  std::smatch m;
  // A summary row such as "lines......: 62.5% (50 of 80 lines)" gives the pair 50, 80.
  EXPECT_TRUE(std::regex_search(r.out, m, std::regex(R"(lines\.+: [0-9.]+% \(([0-9]+) of ([0-9]+) lines\))"))) << r.out;
  // Without a match m is empty, and stoi on its groups would throw; 0, 0 lets the test end with
  // the failure recorded above.
  return m.empty() ? std::pair{0, 0} : std::pair{std::stoi(m[1]), std::stoi(m[2])};
}

// The number of the first line of a source file holding `text`.
int line_of(const std::string& path, const std::string& text, int from = 1) {
  std::istringstream in(slurp(kernel_dir + "/" + path));
  std::string row;
  // Lines are numbered from 1, as in a tracefile, so the result can be used directly as a key of
  // source_file::lines.
  for (int n = 1; std::getline(in, row); ++n)
    if (n >= from && row.find(text) != std::string::npos) return n;
  ADD_FAILURE() << text << " not in " << path;
  return 0;
}

TEST(coverage, lcov_reads_a_pass_and_a_broken_hypervisor_run_and_the_failure_line_tells_them_apart) {
  const std::string test_main = kernel_dir + "/test/test_main.cpp";
  const int fail_line = line_of("test/test_main.cpp", "\"*****FAIL*****\"");
  // Exit code 1 does not mean the failure line ran: with eax-clobbered the run fails while that
  // line stays at zero, so only the coverage tells it from the other two faults.
  struct row {
    const char* name;
    std::vector<std::string> args;
    int code;
    bool fail_line_hit;
  } rows[] = {
      {"pass", {}, 0, false},
      {"store_skipped", {"--hv-fault", "store-skipped"}, 1, true},
      {"page_writable", {"--hv-fault", "page-writable"}, 1, true},
      {"eax_clobbered", {"--hv-fault", "eax-clobbered"}, 1, false},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    tracefile t = covered(r.name, r.args, r.code);
    auto [hit, found] = lcov_lines(tmp().dir() + "/" + r.name + ".info");
    EXPECT_GT(hit, 50);
    // Some lines must stay unrun; a file that marked every line as hit would pass the lower bound
    // alone.
    EXPECT_LT(hit, found);
    ASSERT_TRUE(t.count(test_main));
    // operator[] inserts a zero for a missing line, which would then look like a line that did not
    // run, so its presence is checked first.
    ASSERT_TRUE(t[test_main].lines.count(fail_line));
    EXPECT_EQ(t[test_main].lines[fail_line] > 0, r.fail_line_hit);
    EXPECT_EQ(t[test_main].functions["test_main"].second, 1);
  }
}

TEST(coverage, host_startup_runs_in_host_mode_only) {
  const std::string entry = kernel_dir + "/boot/entry.cpp";
  tracefile guest = covered("guest", {}, 0);
  tracefile host = covered("host", {"--mode", "host", "--screen", "none"}, 0);
  ASSERT_TRUE(guest.count(entry) && host.count(entry));
  const int first = host[entry].functions["host_startup"].first;
  ASSERT_GT(first, 0);
  EXPECT_EQ(guest[entry].functions["host_startup"].second, 0);
  EXPECT_EQ(host[entry].functions["host_startup"].second, 1);
  EXPECT_EQ(guest[entry].functions["guest_startup"].second, 1);
  EXPECT_EQ(host[entry].functions["guest_startup"].second, 0);
  // Every step of the sequence ran once in host mode, none in guest mode.
  for (const char* step : {"mb_memory_intake(", "lmm_remove_free(", "parse_cmdline(", "sim_announce_name(", "pic_init(", "test_main("}) {
    // Searching from the function's own line finds the call inside host_startup, not an earlier
    // mention of the same text.
    int line = line_of("boot/entry.cpp", step, first);
    EXPECT_GT(host[entry].lines[line], 0) << step;
    EXPECT_EQ(guest[entry].lines[line], 0) << step;
  }
  // Nothing of host_startup ran in guest mode.
  long guest_hits = 0;
  // Adds up the counts from the function's first line through its call of test_main, so a hit on a
  // line not named in the list above shows too.
  for (auto [line, n] : guest[entry].lines)
    if (line >= first && line <= line_of("boot/entry.cpp", "test_main(", first)) guest_hits += n;
  EXPECT_EQ(guest_hits, 0);
}

TEST(coverage, assembly_sources_have_lines_and_genhtml_renders_the_file) {
  tracefile t = covered("html", {"--mode", "host", "--screen", "none"}, 0);
  for (const char* s : {"/boot/kernel_entry.S", "/boot/double_fault.S", "/boot/fatal_paint.S", "/test/test_trigger.S"}) {
    // A source absent from the tracefile is inserted empty here and then fails the check for at
    // least one hit line.
    auto& f = t[kernel_dir + s];
    long hit = 0;
    for (auto [line, n] : f.lines) hit += n > 0;
    EXPECT_GT(hit, 0) << s;
  }
  // The double fault handler ran in host mode; the trap's store after it did not.
  EXPECT_EQ(t[kernel_dir + "/boot/double_fault.S"].functions["double_fault_handler"].second, 1);
  std::string html = tmp().dir() + "/html";
  auto r = shell("'" GENHTML "' -q -o '" + html + "' '" + tmp().dir() + "/html.info'");
  EXPECT_EQ(r.code, 0) << r.out;
  struct stat st {};
  EXPECT_EQ(stat((html + "/index.html").c_str(), &st), 0);
}

// The suite and the three single runs use the same configurations. lcov merges the single files,
// and the suite's own file must agree with that sum in lines, functions and branches.
TEST(coverage, a_suite_adds_up_its_entries_as_lcov_adds_their_files) {
  std::string suite = e2e::tmp().file("two.suite", "[pass]\n[skipped]\nhv-fault = store-skipped\nexpect = FAIL\n"
                                                    "[host]\nmode = host\nexpect = HOST-END\n");
  const std::string d = tmp().dir();
  auto r = run_tool({"suite", suite, "--image", TOVRASK_IMAGE, "--coverage", d + "/suite.info", "--logs", d + "/logs", "-j", "2"});
  // The second entry expects FAIL, so the suite succeeds although the same fault makes a single
  // run exit with 1.
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  covered("one_pass", {}, 0);
  covered("one_skipped", {"--hv-fault", "store-skipped"}, 1);
  covered("one_host", {"--mode", "host", "--screen", "none"}, 0);
  // lcov leaves branch data out unless this setting turns it on, and the comparison of branches
  // below would then fail.
  auto m = shell("'" LCOV "' -q --rc lcov_branch_coverage=1 -a '" + d + "/one_pass.info' -a '" + d + "/one_skipped.info' -a '" + d + "/one_host.info' -o '" + d +
                 "/lcov_sum.info'");
  ASSERT_EQ(m.code, 0) << m.out;
  tracefile ours = parse(slurp(d + "/suite.info")), theirs = parse(slurp(d + "/lcov_sum.info"));
  // Equal sizes together with a match for each of lcov's paths rule out extra files in ours; a
  // path we lack would be inserted empty and compare unequal.
  ASSERT_EQ(ours.size(), theirs.size());
  for (auto& [path, f] : theirs) {
    EXPECT_EQ(ours[path].lines, f.lines) << path;
    EXPECT_EQ(ours[path].functions, f.functions) << path;
    EXPECT_EQ(ours[path].branches, f.branches) << path;
  }
  // Only the entry with the fault reaches the failure line, so the sum is 0 + 1 + 0, while
  // test_main runs once in each entry and gives 1 + 1 + 1.
  EXPECT_EQ(ours[kernel_dir + "/test/test_main.cpp"].lines[line_of("test/test_main.cpp", "\"*****FAIL*****\"")], 1);
  EXPECT_EQ(ours[kernel_dir + "/test/test_main.cpp"].functions["test_main"].second, 3);
  EXPECT_EQ(lcov_lines(d + "/suite.info"), lcov_lines(d + "/lcov_sum.info"));
}

TEST(coverage, what_cannot_be_covered_or_written_is_refused_with_status_2_and_nothing_run) {
  std::string stripped = tmp().dir() + "/stripped.elf";
  // Stripping only the debug sections takes the line table away but keeps the symbols and the
  // code, so the image differs from the real one in just what coverage needs.
  ASSERT_EQ(shell("objcopy --strip-debug '" TOVRASK_IMAGE "' '" + stripped + "'").code, 0);
  std::string dir = tmp().dir() + "/a_directory";
  mkdir(dir.c_str(), 0755);
  struct row {
    const char* why;
    std::vector<std::string> args;
  } rows[] = {
      {"no line table", {"run", stripped, "--coverage", tmp().dir() + "/x.info"}},
      {"a directory", {"run", TOVRASK_IMAGE, "--coverage", dir}},
      {"QEMU", {"run", TOVRASK_IMAGE, "--backend", "qemu", "--coverage", tmp().dir() + "/q.info"}},
      {"under gdb", {"run", TOVRASK_IMAGE, "--gdb", "0", "--coverage", tmp().dir() + "/g.info"}},
      {"an empty path", {"run", TOVRASK_IMAGE, "--coverage", ""}},
      {"an empty path for a suite", {"suite", e2e::tmp().file("one.suite", "[pass]\n"), "--image", TOVRASK_IMAGE, "--coverage", "",
                                     "--logs", tmp().dir() + "/refused-logs"}},
  };
  for (auto& r : rows) {
    auto res = run_tool(r.args);
    EXPECT_EQ(res.code, 2) << r.why << ": " << res.err;
    // The guest's BEGIN TEST in the output would show that it had started; a refusal has to come
    // before that and fit on one line of the error stream.
    EXPECT_EQ(res.out.find("BEGIN TEST"), std::string::npos) << r.why;
    EXPECT_NE(res.err.find("tovrask: "), std::string::npos) << r.why;
    EXPECT_EQ(std::count(res.err.begin(), res.err.end(), '\n'), 1) << r.why << ": " << res.err;
  }
}

TEST(coverage, a_reached_instruction_counts_as_run_though_it_faulted_or_the_run_ended_on_it) {
  struct row {
    const char* name;
    std::vector<std::string> args;
    const char* source;
    const char* text;
    bool run;
  } rows[] = {
      {"faulting_store", {}, "test/test_trigger.S", "movl %eax, (%eax)", true},
      {"after_the_store", {}, "test/test_trigger.S", "addl $12, %esp", false}, // the handler exits instead
      {"exit_returns", {"--hv-fault", "exit-returns"}, "test/test_trigger.S", "ud2", true},
      {"exit_ends", {}, "test/test_trigger.S", "ud2", false},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The one row with arguments is exit-returns, whose run ends with code 3.
    tracefile t = covered(r.name, r.args, r.args.empty() ? 0 : 3);
    auto& f = t[kernel_dir + "/" + r.source];
    int line = line_of(r.source, r.text);
    ASSERT_TRUE(f.lines.count(line)) << line;
    EXPECT_EQ(f.lines[line] > 0, r.run) << line;
  }
}

TEST(coverage, branches_show_which_way_the_guest_went_and_genhtml_draws_them) {
  const std::string trigger = kernel_dir + "/test/test_trigger.S";
  const int jne = line_of("test/test_trigger.S", "jne 1f");
  struct row {
    const char* name;
    std::vector<std::string> args;
    int code;
    const char *taken, *not_taken; // null: no branch record
  } rows[] = {
      {"word_matches", {}, 0, "0", "1"},
      {"word_clobbered", {"--hv-fault", "eax-clobbered"}, 1, "1", "0"},
      {"handler_never_ran", {"--hv-fault", "store-skipped"}, 1, nullptr, nullptr},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    tracefile t = covered(r.name, r.args, r.code);
    std::map<std::string, std::string> at_jne;
    // A key such as 12,4096,1 holds line, block and branch: stoi reads the 12 up to the first
    // comma, and the text after the last comma is the branch.
    for (auto& [where, taken] : t[trigger].branches)
      if (std::stoi(where) == jne) at_jne[where.substr(where.rfind(',') + 1)] = taken;
    if (!r.taken) {
      EXPECT_TRUE(at_jne.empty());
      continue;
    }
    // Branch 0 is the jump and branch 1 the fall-through: a matching word leaves jne not taken,
    // hence "0" and "1", and a clobbered one reverses them.
    EXPECT_EQ(at_jne, (std::map<std::string, std::string>{{"0", r.taken}, {"1", r.not_taken}}));
  }
  tracefile host = covered("branches_host", {"--mode", "host", "--screen", "none"}, 0);
  const std::string info = tmp().dir() + "/branches_host.info";
  auto summary = shell("'" LCOV "' --summary --rc lcov_branch_coverage=1 '" + info + "'");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(summary.out, m, std::regex(R"(branches\.+: [0-9.]+% \(([0-9]+) of ([0-9]+) branches\))"))) << summary.out;
  EXPECT_GT(std::stoi(m[1]), 20);
  EXPECT_LT(std::stoi(m[1]), std::stoi(m[2]));
  std::string html = tmp().dir() + "/branch-html";
  auto r = shell("'" GENHTML "' -q --branch-coverage -o '" + html + "' '" + info + "'");
  ASSERT_EQ(r.code, 0) << r.out;
  // genhtml names a page by the source's path below the directory the sources share, here the
  // kernel's, with .gcov.html added.
  std::string page = slurp(html + "/test/test_trigger.S.gcov.html");
  EXPECT_NE(page.find("Branch"), std::string::npos) << "no branch marks on the page";
}

TEST(coverage, a_branch_counts_the_way_its_block_left_by_only) {
  // test_fault_handler: cmpl (%esp), %eax (3 bytes), then jne 1f (75 rel8),
  // ending its block.
  const auto& image = e2e::kernel();
  // The comparison fills 3 bytes and the short jump 2, so the jump lies at block + 3 and execution
  // falls through to block + 5.
  const uint32_t block = image.image.symbols().address_of("test_fault_handler"), jne = block + 3, next = block + 5;
  auto jne_bytes = tovrask::coverage::code_bytes(image, jne, 2);
  ASSERT_EQ(jne_bytes.size(), 2u);
  // A changed handler fails here, before the rows below are judged against addresses that no
  // longer hold this jump.
  ASSERT_EQ(jne_bytes[0], 0x75);
  // The offset is signed and counts from the end of the jump: 0a leads to next + 10, f6 to next -
  // 10, the addition wrapping around in 32 bits.
  const uint32_t target = next + uint32_t(int8_t(jne_bytes[1]));
  enum kind { enter_block, enter_target, enter_next, enter_elsewhere, left_at_cmpl };
  // In "both ways" the block is entered three times and followed by next, target and next, which
  // makes taken 1 and not_taken 2.
  struct row {
    const char* name;
    std::vector<kind> events;
    uint64_t taken, not_taken;
  } rows[] = {
      {"jumped", {enter_block, enter_target}, 1, 0},
      {"fell through", {enter_block, enter_next}, 0, 1},
      {"both ways", {enter_block, enter_next, enter_block, enter_target, enter_block, enter_next}, 1, 2},
      {"an interrupt between", {enter_block, enter_elsewhere, enter_target}, 0, 0},
      {"left before the branch", {enter_block, left_at_cmpl, enter_target}, 0, 0},
      {"never after it", {enter_block}, 0, 0},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    tovrask::coverage::block_record record;
    for (kind k : r.events) {
      if (k == enter_block) record.entered(block, 5);
      if (k == enter_target) record.entered(target, 5);
      if (k == enter_next) record.entered(next, 5);
      // This address is neither way out of the jump. Coming right after the block, it keeps the
      // later entry of the target from being counted as the jump.
      if (k == enter_elsewhere) record.entered(image.image.symbols().address_of("test_main"), 1);
      // The last argument is the block's first instruction, the cmpl, so the jne was not reached
      // and entering the target afterwards credits nothing to it.
      if (k == left_at_cmpl) record.left(block, 5, block);
    }
    auto b = record.branch_counts(image);
    // Each row enters the block, so the jump must be listed even where both counts are 0.
    ASSERT_TRUE(b.count(jne));
    EXPECT_EQ(b[jne].taken, r.taken);
    EXPECT_EQ(b[jne].not_taken, r.not_taken);
  }
}

TEST(coverage, symbol_names_cannot_add_records_to_the_tracefile) {
  std::string hostile = tmp().dir() + "/hostile.elf";
  // The shell's printf turns \n into a real newline, so the symbol's name holds a line break
  // followed by DA:99,9. Written unescaped, it would become a line record of its own.
  ASSERT_EQ(shell("objcopy --redefine-sym \"pic_init=$(printf 't\\nDA:99,9')\" '" TOVRASK_IMAGE "' '" + hostile + "'").code, 0);
  std::string file = tmp().dir() + "/hostile.info";
  auto r = run_tool({"run", hostile, "--coverage", file});
  ASSERT_EQ(r.code, 0) << r.err;
  covered("not_hostile", {}, 0);
  EXPECT_EQ(lcov_lines(file), lcov_lines(tmp().dir() + "/not_hostile.info"));
  tracefile t = parse(slurp(file));
  int named = 0;
  // The newline must arrive as \x0a and the comma as \x2c, which keeps the whole name in one
  // field; exactly one file may hold it.
  for (auto& file_and_record : t) named += file_and_record.second.functions.count("t\\x0aDA:99\\x2c9");
  EXPECT_EQ(named, 1);
}

TEST(coverage, the_time_limit_covers_the_tracefile_and_a_failed_write_is_the_tools_error) {
  // A guest that loops (not a jump to itself) until the limit: the
  // tracefile would be made after it.
  std::string late = tmp().dir() + "/late.info";
  auto r = run_tool({"run", TOVRASK_IMAGE, "--patch", "test_main=eb00ebfc", "--timeout", "0.3", "--coverage", late});
  EXPECT_EQ(r.code, 5) << r.err;
  EXPECT_NE(r.err.find("tovrask: --coverage: the time limit ran out"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(late));

  // An image whose line table takes far longer to read than the limit
  // (600000 rows): the reading stops, not only the run.
  const std::string big = tmp().dir() + "/big";
  {
    // The inner scope closes the stream, and so flushes the source, before the assembler reads it.
    std::ofstream out(big + ".s");
    out << "\t.text\n\t.globl _start\n_start:\n";
    for (int i = 0; i < 600000; ++i) out << "\tmovl %eax, %eax\n";
  }
  ASSERT_EQ(shell("as --32 -g -o '" + big + ".o' '" + big + ".s' && ld -m elf_i386 -Ttext=0x100000 -e _start -o '" + big + ".elf' '" + big +
                  ".o'").code, 0);
  auto slow = run_tool({"run", big + ".elf", "--timeout", "0.05", "--coverage", big + ".info"});
  EXPECT_EQ(slow.code, 5) << slow.err;
  EXPECT_NE(slow.err.find("tovrask: --coverage: the time limit ran out while reading the line table of "), std::string::npos) << slow.err;
  EXPECT_EQ(slow.out.find("BEGIN TEST"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(big + ".info"));

  // A file size limit makes the write fail once the run is over.
  const std::string dir = tmp().dir() + "/small";
  std::filesystem::create_directory(dir);
  // Ignoring XFSZ, which the tool inherits from the shell, turns the oversized write into an error
  // the tool can report; by default the signal would kill it.
  auto w = shell("trap '' XFSZ; ulimit -f 4; '" TOVRASK_TOOL "' run '" TOVRASK_IMAGE "' --coverage '" + dir + "/big.info' 2>&1 >/dev/null");
  EXPECT_EQ(w.code, 4) << w.out;
  EXPECT_NE(w.out.find("tovrask: --coverage " + dir + "/big.info: "), std::string::npos) << w.out;
  // The tracefile has this directory to itself, so its being empty shows that neither a partial
  // result nor a temporary remains.
  EXPECT_TRUE(std::filesystem::is_empty(dir)) << "the temporary is left";
}

} // namespace
