// Each record a device keeps driven past its cap, and each limit of a run past its bound, by a guest in a loop.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "e2e.h"

namespace {

using e2e::run_tool;

const std::string K = TOVRASK_IMAGE;

std::string last_line(const std::string& out) {
  auto end = out.find_last_not_of('\n');
  auto start = out.rfind('\n', end);
  return out.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// A host run of a loop patched at test_main, its JSON and its text report.
struct host_loop {
  nlohmann::json doc;
  std::string text;
};
host_loop run_host_loop(const std::string& patch) {
  std::vector<std::string> a = {"run", "--mode", "host", K, "--screen", "none", "--budget", "100000", "--patch", "test_main=" + patch};
  auto text = run_tool(a);
  a.push_back("--json");
  auto json = run_tool(a);
  EXPECT_EQ(json.code, 5) << json.err;
  EXPECT_LT(json.out.size(), 4u << 20) << "the report stays small";
  return {nlohmann::json::parse(json.out), text.out};
}

// A hypervisor under test that EOIs in a loop once wrote a record entry
// with its text for each, 1.4 GB a second.
TEST(bounded_run, the_8259A_write_record_is_capped) {
  // mov $0x20, %al; 1: out %al, $0x20; jmp 1b
  auto r = run_host_loop("b020e620ebfc");
  const auto& d = r.doc["devices"];
  EXPECT_EQ(d["pic_writes"].size(), 10'000u);
  uint64_t dropped = d["pic_writes_dropped"];
  EXPECT_GT(dropped, 10'000u);
  // The kernel's own twelve words (the master's first EOI among them), then
  // one EOI to the master each round: every write counted.
  EXPECT_EQ(10'000u + dropped, 11u + d["pic_master"]["eois"].get<uint64_t>());
  EXPECT_EQ(d["pic_writes"][9'999]["meaning"], "master OCW2: non-specific EOI");
  EXPECT_NE(r.text.find("tovrask: the 8259A's writes were cut after 10000: " + std::to_string(dropped) + " more not kept\n"),
            std::string::npos)
      << r.text;
}

TEST(bounded_run, the_post_code_record_is_capped) {
  // mov $0x55, %al; 1: out %al, $0x80; jmp 1b
  auto r = run_host_loop("b055e680ebfc");
  const auto& d = r.doc["devices"];
  ASSERT_EQ(d["post_codes"].size(), 10'000u);
  EXPECT_EQ(d["post_codes"][9'999], 0x55);
  uint64_t dropped = d["post_codes_dropped"];
  EXPECT_GT(dropped, 10'000u);
  EXPECT_NE(r.text.find("tovrask: the POST codes were cut after 10000: " + std::to_string(dropped) + " more not kept\n"), std::string::npos)
      << r.text;
}

TEST(bounded_run, records_under_their_cap_say_nothing_was_cut) {
  auto r = run_tool({"run", "--mode", "host", K, "--screen", "none", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto d = nlohmann::json::parse(r.out)["devices"];
  EXPECT_EQ(d["pic_writes_dropped"], 0);
  EXPECT_EQ(d["post_codes_dropped"], 0);
}

std::string hex_le32(uint32_t v) {
  char b[9];
  std::snprintf(b, sizeof b, "%02x%02x%02x%02x", v & 0xFF, v >> 8 & 0xFF, v >> 16 & 0xFF, v >> 24);
  return b;
}

// At test_main, with the stack at the top of 512 MiB: SET_HANDLER for
// VECTOR at HANDLER, then CODE that faults. Each delivery faults again
// before an instruction is done: deliveries, frame after frame down the
// stack. A handler on an unmapped page runs no block at all, and the time
// limit was looked at only between blocks; a handler that is the faulting
// ud2 itself runs one, which does not count. Neither met the budget: the
// run went on for 20 s or more until the stack ran out, whatever the limits
// said.
std::string storm(uint8_t vector, uint32_t handler, const std::string& code) {
  return "test_main=bc0000f01f6a0068" + hex_le32(handler) + "6a" + hex_le32(vector).substr(0, 2) + "b803000000cdde" + code;
}
const uint32_t ud2_after_the_call = e2e::kernel().image.symbols().address_of("test_main") + 21;

TEST(bounded_run, a_storm_of_deliveries_ends_within_the_limits) {
  const std::string pf = storm(14, 0x40000000, "a337373737"), ud = storm(6, ud2_after_the_call, "0f0b");
  struct row {
    const char* name;
    std::string patch;
    std::vector<std::string> limits;
    const char* said;
  } rows[] = {
      {"#PF on an unmapped handler, the budget", pf, {"--timeout", "60", "--budget", "1000"},
       "VERDICT: TIMEOUT (the instruction budget ran out (counting 744 exceptions delivered with no instruction run between them) "
       "after 257 instructions)"},
      {"#PF on an unmapped handler, the time limit", pf, {"--timeout", "0.5", "--budget", "1000000000000"},
       "VERDICT: TIMEOUT (the time limit ran out after 257 instructions)"},
      {"#UD at a handler that is the ud2, the budget", ud, {"--timeout", "60", "--budget", "1000"},
       "VERDICT: TIMEOUT (the instruction budget ran out (counting 743 exceptions delivered with no instruction run between them) "
       "after 258 instructions)"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> a = {"run", K, "--memory", "512", "--patch", r.patch};
    a.insert(a.end(), r.limits.begin(), r.limits.end());
    auto t = run_tool(a);
    EXPECT_EQ(t.code, 5) << t.err;
    EXPECT_EQ(last_line(t.out), r.said);
  }
}

// What QEMU prints goes to a file of the run's; an emulator that prints
// megabytes and goes is quoted by its first 64 KiB only.
TEST(bounded_run, an_emulators_own_output_is_read_within_its_bound) {
  std::string program = e2e::tmp().file("chatty_qemu", "#!/bin/sh\nhead -c 4000000 /dev/zero | tr '\\0' x >&2\nexit 1\n");
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  auto r = run_tool({"run", "--mode", "host", "--backend", "qemu", "--qemu", program, K});
  EXPECT_EQ(r.code, 4);
  EXPECT_NE(r.err.find("QEMU did not come up"), std::string::npos) << r.err.substr(0, 200);
  EXPECT_GE(r.err.size(), 64u << 10);
  EXPECT_LT(r.err.size(), 65u << 10);
}

} // namespace
