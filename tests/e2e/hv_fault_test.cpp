// Every broken hypervisor against the real image: the verdict the test's five points imply, the log, and the matrix command.
#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "e2e.h"
#include "run/machine.h"
#include "judge/verdict.h"

using namespace tovrask;

namespace {

const std::string banner = "BEGIN TEST: tovrask";
const std::string fail = "*****FAIL*****";

struct row {
  hv_fault kind;
  verdict expected;
  std::vector<std::string> log;
  stop_reason reason;
  const char* where; // the function the run stopped in
};

const row rows[] = {
    {hv_fault::none, verdict::pass, {banner}, stop_reason::exit_hypercall, "test_fault_handler"},
    // the handler sees EAX != [ESP] and exits 0xBAD
    {hv_fault::eax_clobbered, verdict::fail, {banner}, stop_reason::exit_hypercall, "test_fault_handler"},
    {hv_fault::error_code_at_top, verdict::fail, {banner}, stop_reason::exit_hypercall, "test_fault_handler"},
    // control comes back after the store: the failure line, test_main returns, the entry spins
    {hv_fault::store_skipped, verdict::fail, {banner, fail}, stop_reason::spin, "kernel_entry"},
    {hv_fault::page_writable, verdict::fail, {banner, fail}, stop_reason::spin, "kernel_entry"},
    // the exit returns into ud2
    {hv_fault::exit_returns, verdict::crash, {banner}, stop_reason::guest_exception, "test_fault_handler"},
    // invisible: nothing pops the arguments in a passing run
    {hv_fault::set_handler_moves_esp, verdict::pass, {banner}, stop_reason::exit_hypercall, "test_fault_handler"},
    {hv_fault::fault_ends_guest, verdict::crash, {banner}, stop_reason::guest_exception, "test_trigger_fault"},
    {hv_fault::set_handler_ignored, verdict::crash, {banner}, stop_reason::guest_exception, "test_trigger_fault"},
    // the handler reads only EAX and [ESP]; the judge holds the frame to the fault
    {hv_fault::frame_eip_wrong, verdict::fail, {banner}, stop_reason::exit_hypercall, "test_fault_handler"},
    {hv_fault::registers_clobbered, verdict::pass, {banner}, stop_reason::exit_hypercall, "test_fault_handler"},
    {hv_fault::exit_status_lost, verdict::pass, {banner}, stop_reason::exit_hypercall, "test_fault_handler"},
};

TEST(hv_fault, every_kind_has_its_expected_verdict_and_log) {
  std::set<hv_fault> covered;
  for (auto& r : rows) {
    covered.insert(r.kind);
    machine_config c;
    c.fault = r.kind;
    machine m(e2e::kernel(), c);
    const outcome& o = m.run();
    judgement j = judge(o);
    std::string name(info_of(r.kind).name);
    EXPECT_EQ(j.verdict, r.expected) << name << ": " << j.reason;
    EXPECT_EQ(o.log, r.log) << name;
    EXPECT_EQ(o.end.reason, r.reason) << name << ": " << o.end.detail;
    EXPECT_EQ(o.end.where.substr(0, o.end.where.find('+')), r.where) << name;
    EXPECT_EQ(j.verdict != verdict::pass, info_of(r.kind).visible && r.kind != hv_fault::none) << name;
  }
  EXPECT_EQ(covered.size(), hv_faults().size()) << "a row per kind";
}

// The failing handler's status is the test's, and the returning test_main's -1.
TEST(hv_fault, failing_runs_carry_the_tests_own_results) {
  machine_config c;
  c.fault = hv_fault::eax_clobbered;
  EXPECT_EQ(machine(e2e::kernel(), c).run().end.status, 0xBADu);
  c.fault = hv_fault::store_skipped;
  EXPECT_EQ(machine(e2e::kernel(), c).run().test_result, -1);
  c.fault = hv_fault::page_writable;
  machine m(e2e::kernel(), c);
  m.run();
  EXPECT_EQ(m.read32(0x37373737), 0x37373737u) << "the store landed";
}

TEST(hv_fault, tool_prints_the_whole_matrix) {
  auto r = e2e::run_tool({"faults", TOVRASK_IMAGE});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  for (auto& row : rows) {
    std::string name(info_of(row.kind).name);
    std::string verdict_name(name_of(row.expected));
    auto at = r.out.find("\n" + name + " ");
    ASSERT_NE(at, std::string::npos) << name;
    std::string line = r.out.substr(at + 1, r.out.find('\n', at + 1) - at - 1);
    EXPECT_NE(line.find(" " + verdict_name + " "), std::string::npos) << line;
    if (row.kind == hv_fault::none) continue;
    bool visible = info_of(row.kind).visible;
    EXPECT_NE(line.find(visible ? " yes " : " no "), std::string::npos) << line;
    EXPECT_EQ(line.find("outside what the test can see") != std::string::npos, !visible) << line;
  }
}

TEST(hv_fault, tool_run_exit_code_is_the_verdict) {
  for (auto& row : rows) {
    auto r = e2e::run_tool({"run", TOVRASK_IMAGE, "--hv-fault", std::string(info_of(row.kind).name)});
    EXPECT_EQ(r.code, exit_code_of(row.expected)) << info_of(row.kind).name << "\n" << r.out;
  }
}

} // namespace

namespace {

// A run stopped before test_main (a tiny budget, too little memory) can neither catch a fault nor miss one.
TEST(hv_fault, rows_that_never_reached_the_test_are_neither_caught_nor_missed) {
  for (const char* stopper : {"--budget=100", "--memory=16"}) {
    SCOPED_TRACE(stopper);
    auto table = e2e::run_tool({"faults", TOVRASK_IMAGE, stopper});
    EXPECT_EQ(table.code, 1) << "nothing came out as predicted";
    EXPECT_EQ(table.out.find(" yes "), std::string::npos) << table.out;
    EXPECT_EQ(table.out.find(" no "), std::string::npos) << table.out;
    size_t rows_not_reached = 0;
    for (size_t at = table.out.find(" not reached "); at != std::string::npos; at = table.out.find(" not reached ", at + 1)) ++rows_not_reached;
    EXPECT_EQ(rows_not_reached, hv_faults().size()) << table.out;
    auto json = e2e::run_tool({"faults", TOVRASK_IMAGE, stopper, "--json"});
    for (auto& r : nlohmann::json::parse(json.out)) {
      EXPECT_FALSE(r["reached"].get<bool>()) << r.dump();
      EXPECT_TRUE(r["caught"].is_null()) << r.dump();
      EXPECT_FALSE(r["as_expected"].get<bool>()) << r.dump();
    }
    auto tap = e2e::run_tool({"faults", TOVRASK_IMAGE, stopper, "--tap"});
    EXPECT_EQ(tap.out.find(", caught"), std::string::npos) << tap.out;
    EXPECT_NE(tap.out.find("not ok 2 - hv-fault eax-clobbered: "), std::string::npos) << tap.out;
    EXPECT_NE(tap.out.find(", test not reached\n"), std::string::npos) << tap.out;
  }
  // The full run reaches the test in every row.
  for (auto& r : nlohmann::json::parse(e2e::run_tool({"faults", TOVRASK_IMAGE, "--json"}).out)) EXPECT_TRUE(r["reached"].get<bool>()) << r.dump();
}

} // namespace
