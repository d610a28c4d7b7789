// The tovrask tool on the real image: text, JSON and TAP output, exit codes, and every bad input refused with one line.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <nlohmann/json.hpp>

#include "e2e.h"

namespace {

using e2e::run_tool;

// Standard output is compared whole, so an extra line anywhere fails here. The exit codes expected
// in these tests are 0 for PASS, 1 for FAIL, 2 for refused input or usage, 4 for ERROR and 5 for
// TIMEOUT.
TEST(tool, run_prints_the_log_then_the_verdict) {
  auto r = run_tool({"run", TOVRASK_IMAGE});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "BEGIN TEST: tovrask\nVERDICT: PASS (exit hypercall with status 0)\n");
  EXPECT_EQ(r.err, "");
}

TEST(tool, a_failed_start_up_assertion_is_an_error_with_its_message_twice) {
  auto r = run_tool({"run", TOVRASK_IMAGE, "--frames", "4099"});
  EXPECT_EQ(r.code, 4);
  auto first = r.out.find("failed assertion `n_phys_frames > (USER_MEM_START/PAGE_SIZE)'\n");
  // This has to be an ASSERT: with npos, first + 1 wraps to 0 and the next search would start over
  // from the beginning. Starting one past the first match keeps that search from finding the same
  // copy again.
  ASSERT_NE(first, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("failed assertion", first + 1), std::string::npos);
  EXPECT_NE(r.out.find("VERDICT: ERROR (spin at spin_forever, called from panic, before test_main ran: boot/entry.cpp:"), std::string::npos) << r.out;
}

TEST(tool, a_spent_budget_is_a_timeout_never_a_pass) {
  auto r = run_tool({"run", TOVRASK_IMAGE, "--budget", "100"});
  EXPECT_EQ(r.code, 5);
  EXPECT_NE(r.out.find("VERDICT: TIMEOUT"), std::string::npos) << r.out;
}

TEST(tool, json_holds_the_whole_outcome) {
  auto r = run_tool({"run", TOVRASK_IMAGE, "--json"});
  ASSERT_EQ(r.code, 0);
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["verdict"], "PASS");
  EXPECT_EQ(j["exit_code"], 0);
  EXPECT_EQ(j["status"], 0);
  EXPECT_EQ(j["log"], nlohmann::json::array({"BEGIN TEST: tovrask"}));
  // The instruction count and the wall time depend on the build and the host, so they only have to
  // be above zero, while the neighbouring fields are compared exactly.
  EXPECT_GT(j["instructions"].get<uint64_t>(), 0u);
  EXPECT_GT(j["wall_time_us"].get<double>(), 0.0);
  EXPECT_EQ(j["stop"]["reason"], "exit_hypercall");
  EXPECT_EQ(j["stop"]["status"], 0);
  EXPECT_EQ(j["test_main"]["argc"], 2);
  EXPECT_EQ(j["test_main"]["argv_strings"], nlohmann::json::array({"kernel", "-guest"}));
  std::vector<std::string> kinds;
  for (auto& e : j["trace"]) kinds.push_back(e["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"test", "simulator_call", "hypercall", "delivery", "hypercall"}));
  // 8192 frames of 4 KiB make 32 MiB, or 0x2000000, the same end of guest memory that the
  // outside_memory row below expects in its message.
  EXPECT_EQ(j["config"]["frames"], 8192);
  auto bad = run_tool({"run", TOVRASK_IMAGE, "--json", "--hv-fault", "eax-clobbered"});
  // A failing run must still print valid JSON, or parse throws and the test fails. The status
  // arrives as the decimal number 2989, since JSON has no hex.
  EXPECT_EQ(nlohmann::json::parse(bad.out)["stop"]["status"], 0xBAD);
}

TEST(tool, tap_gives_one_line_per_run) {
  auto ok = run_tool({"run", TOVRASK_IMAGE, "--tap"});
  EXPECT_EQ(ok.code, 0);
  EXPECT_EQ(ok.out, "TAP version 13\n1..1\n# BEGIN TEST: tovrask\nok 1 - tovrask guest run: PASS (exit hypercall with status 0)\n");
  auto bad = run_tool({"run", TOVRASK_IMAGE, "--tap", "--hv-fault", "eax-clobbered"});
  EXPECT_EQ(bad.code, 1);
  // The newline in front ties "not ok" to the start of a line, so the same words inside a
  // diagnostic do not count.
  EXPECT_NE(bad.out.find("\nnot ok 1 - tovrask guest run: FAIL"), std::string::npos) << bad.out;
}

TEST(tool, faults_as_tap_and_json_say_the_same_as_the_table) {
  auto tap = run_tool({"faults", TOVRASK_IMAGE, "--tap"});
  EXPECT_EQ(tap.code, 0);
  // The 20 characters are the 14 of the version line, its newline and the 5 of the plan "1..12",
  // which matches the 12 JSON rows asked for below.
  EXPECT_EQ(tap.out.substr(0, 20), "TAP version 13\n1..12");
  EXPECT_EQ(tap.out.find("not ok"), std::string::npos) << tap.out;
  // "ok" means that the fault ended as expected, not that it was caught: this kind passes
  // unnoticed by design of the table, and its line is still ok.
  EXPECT_NE(tap.out.find("ok 7 - hv-fault set-handler-moves-esp: PASS, not caught\n"), std::string::npos) << tap.out;
  auto json = run_tool({"faults", TOVRASK_IMAGE, "--json"});
  ASSERT_EQ(json.code, 0);
  auto rows = nlohmann::json::parse(json.out);
  ASSERT_EQ(rows.size(), 12u);
  for (auto& r : rows) {
    EXPECT_TRUE(r["as_expected"].get<bool>()) << r.dump();
    EXPECT_EQ(r["caught"].get<bool>(), r["verdict"] != "PASS") << r.dump();
  }
}

struct bad_input {
  const char* name;
  // A function and not a ready path, so the file is made when the test reaches the row, not while
  // the table is being initialised.
  std::function<std::string()> make; // the path to run
  const char* message;
};

// Applies one edit to a default elf_bytes and writes the result, so the rows built this way differ
// from a common starting image in one respect each.
std::string edited(const char* name, const std::function<void(e2e::elf_bytes&)>& edit) {
  e2e::elf_bytes e;
  edit(e);
  return e2e::tmp().file(name, e.b);
}

// Each message is only a part of the error line. The truncated row cuts the file 100 bytes into
// its first loadable segment; overlap moves the last segment onto the first one's address.
const bad_input bad[] = {
    {"missing", [] { return e2e::tmp().dir() + "/no_such_image"; }, "cannot open: No such file or directory"},
    {"directory", [] { return e2e::tmp().dir(); }, "a directory, not a regular file"},
    {"text", [] { return e2e::tmp().file("text", "not an image\n"); }, "not an ELF file"},
    {"elf64", [] { return edited("elf64", [](auto& e) { e.b[EI_CLASS] = ELFCLASS64; }); }, "ELF64 image; only 32-bit (ELFCLASS32) images run here"},
    {"machine", [] { return edited("machine", [](auto& e) { e.header().e_machine = EM_ARM; }); }, "ARM image; only i386 (EM_386) images run here"},
    {"truncated", [] { return edited("truncated", [](auto& e) { e.b.resize(e.loads()[0]->p_offset + 100); }); }, "file truncated inside segment"},
    {"outside_memory", [] { return edited("outside", [](auto& e) { e.loads().back()->p_vaddr = 0x7FFF0000; }); },
     "lies outside guest memory [0x0, 0x2000000)"},
    {"overlap", [] { return edited("overlap", [](auto& e) { e.loads().back()->p_vaddr = e.loads()[0]->p_vaddr; }); }, "loadable segments overlap"},
    {"entry", [] { return edited("entry", [](auto& e) { e.header().e_entry = 0x1000; }); }, "entry point 0x1000 lies outside every executable segment"},
};

TEST(tool, bad_input_gets_one_line_and_status_2_with_nothing_run) {
  for (auto& b : bad) {
    std::string path = b.make();
    auto r = run_tool({"run", path});
    EXPECT_EQ(r.code, 2) << b.name;
    EXPECT_EQ(r.out, "") << b.name;
    std::string head = "tovrask: " + path + ": ";
    EXPECT_EQ(r.err.substr(0, head.size()), head) << b.name;
    // Searching from the end of the head keeps a path that happens to contain the message from
    // satisfying the check.
    EXPECT_NE(r.err.find(b.message, head.size()), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
    EXPECT_EQ(r.err.back(), '\n');
  }
}

TEST(tool, unknown_options_and_kinds_are_usage_errors) {
  // A wrong option value, a missing image and a missing subcommand share status 2 with the refused
  // images above; the wording is not checked here.
  EXPECT_EQ(run_tool({"run", TOVRASK_IMAGE, "--hv-fault", "no-such-kind"}).code, 2);
  EXPECT_EQ(run_tool({"run"}).code, 2);
  EXPECT_EQ(run_tool({}).code, 2);
}

} // namespace
