// Introspection: stopping at a symbol, calling guest functions in the stopped machine, walking an lmm in guest memory.
#include <gtest/gtest.h>

#include "probe.h"
#include "run/introspect.h"

using namespace tovrask;

namespace {

// The tests stop a machine built from the probe image and look inside it: run_to and run bring it
// to a stop, call runs a guest function from there, and walk_lmm reads region lists out of guest
// memory, even before anything has run. A run stopped by run_to is unfinished, so run() carries it
// on to its real end and result() then gives the outcome. Each case builds its own machine, so
// registers and memory changed in one do not reach the next.
TEST(introspect, run_to_stops_before_the_symbol_and_the_run_goes_on_from_there) {
  machine m(probe::image(), probe::config(probe::kernel_test));
  ASSERT_TRUE(m.run_to("handler_compare"));
  EXPECT_EQ(m.read(reg::eip), m.symbol("handler_compare"));
  EXPECT_EQ(m.read(reg::eax), 0x37373737u);
  EXPECT_EQ(m.read32(m.read(reg::esp)), 0x37373737u);
  EXPECT_FALSE(m.finished());
  EXPECT_EQ(m.run().end.reason, stop_reason::exit_hypercall);
  EXPECT_EQ(m.result().end.status, 0u);
}

TEST(introspect, run_to_a_symbol_never_reached_ends_with_the_run) {
  machine m(probe::image(), probe::config(probe::count_plain));
  EXPECT_FALSE(m.run_to("handler_compare"));
  EXPECT_TRUE(m.finished());
  EXPECT_EQ(m.result().end.reason, stop_reason::exit_hypercall);
}

struct call_row {
  const char* function;
  std::vector<uint32_t> args;
  // Empty when the function never returned; reason and detail then tell how the call ended.
  std::optional<uint32_t> value;
  stop_reason reason;
  const char* detail;
};

const call_row calls[] = {
    {"answer", {}, 42, stop_reason::call_returned, "returned"},
    {"add2", {40, 2}, 42, stop_reason::call_returned, "returned"},
    {"hangs", {}, std::nullopt, stop_reason::spin, "spin at hangs"},
    {"panics", {}, std::nullopt, stop_reason::spin, "spin at spin_forever, called from panic"},
};

TEST(introspect, calls_in_the_stopped_machine_return_or_report_how_they_ended) {
  for (auto& c : calls) {
    machine m(probe::image(), probe::config(probe::kernel_test));
    m.run();
    // Taken after the run has ended and before the call. They must come back even when the call
    // ends in a spin and the function never unwinds its stack.
    uint32_t eip = m.read(reg::eip), esp = m.read(reg::esp);
    call_result r = m.call(c.function, c.args);
    EXPECT_EQ(r.value, c.value) << c.function;
    EXPECT_EQ(r.end.reason, c.reason) << c.function;
    EXPECT_NE(r.end.detail.find(c.detail), std::string::npos) << r.end.detail;
    EXPECT_EQ(m.read(reg::eip), eip) << "registers are put back";
    EXPECT_EQ(m.read(reg::esp), esp);
  }
}

TEST(introspect, a_panicking_call_reports_its_message_and_log) {
  machine m(probe::image(), probe::config(probe::kernel_test));
  m.run();
  call_result r = m.call("panics");
  EXPECT_EQ(r.panic_message, "probe panic");
  EXPECT_EQ(r.log, std::vector<std::string>{"probe panic"});
  EXPECT_EQ(m.result().log.size(), 0u) << "the finished run's outcome is not touched";
}

TEST(introspect, walks_lmm_regions_and_free_nodes) {
  machine m(probe::image(), probe::config(probe::count_plain));
  auto regions = walk_lmm(m);
  ASSERT_EQ(regions.size(), 2u);
  EXPECT_EQ(regions[0].min, 0x100000u);
  EXPECT_EQ(regions[0].max, 0x200000u);
  EXPECT_EQ(regions[0].flags, 2u);
  EXPECT_EQ(regions[0].priority, 5u);
  // The free total is the sum of the node sizes: 0x10 + 0x20 = 0x30.
  EXPECT_EQ(regions[0].free, 0x30u);
  ASSERT_EQ(regions[0].nodes.size(), 2u);
  EXPECT_EQ(regions[0].nodes[0].size, 0x10u);
  EXPECT_EQ(regions[0].nodes[1].size, 0x20u);
  // A node's first word is its next pointer, which the cyclic-list test relies on to bend the
  // list.
  EXPECT_EQ(regions[0].nodes[1].address, m.read32(regions[0].nodes[0].address));
  EXPECT_EQ(regions[1].min, 0x200000u);
  EXPECT_TRUE(regions[1].nodes.empty());
}

TEST(introspect, a_cyclic_free_list_is_reported_not_followed_forever) {
  machine m(probe::image(), probe::config(probe::count_plain));
  uint32_t first = walk_lmm(m)[0].nodes[0].address;
  uint32_t second = m.read32(first);
  // The walk would now go first, second, first and so on, with no null to end it.
  m.write32(second, first); // node_2.next = node_1
  EXPECT_THROW(walk_lmm(m), std::runtime_error);
}

} // namespace
