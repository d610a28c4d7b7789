// The simulator device: every operation traced in order with EAX 0, texts logged, the name recorded, reads bounded.
#include <gtest/gtest.h>

#include "probe.h"

using namespace tovrask;

namespace {

std::vector<const sim_call_event*> sim_calls(const outcome& o) {
  std::vector<const sim_call_event*> v;
  for (auto& e : o.trace)
    if (auto* s = std::get_if<sim_call_event>(&e.detail)) v.push_back(s);
  return v;
}

TEST(sim_device, every_operation_is_traced_in_order_and_answers_zero) {
  machine m(probe::image(), probe::config(probe::sim_ops));
  const outcome& o = m.run();
  auto calls = sim_calls(o);
  ASSERT_EQ(calls.size(), 11u);
  for (uint32_t op = 0; op <= 9; ++op) {
    EXPECT_EQ(calls[op]->code, 0x0C3A0000 + op);
    EXPECT_EQ(calls[op]->claimed, op <= 8) << "op " << op;
    EXPECT_EQ(calls[op]->edx, op);
  }
  EXPECT_EQ(calls[10]->code, 0x12345678u);
  EXPECT_FALSE(calls[10]->claimed);
  // The guest loads EAX with 0x55 before each call and stores what comes back.
  uint32_t results = m.symbol("results");
  for (uint32_t n = 0; n < 11; ++n) EXPECT_EQ(m.read32(results + 4 * n), 0u) << "call " << n;
}

TEST(sim_device, print_logs_one_text_and_a_null_name_is_recorded_as_null) {
  machine m(probe::image(), probe::config(probe::sim_ops));
  const outcome& o = m.run();
  EXPECT_EQ(o.log, std::vector<std::string>{"hello from the probe"});
  EXPECT_TRUE(o.name_announced);
  EXPECT_FALSE(o.kernel_name);
  auto calls = sim_calls(o);
  EXPECT_EQ(calls[1]->text, std::nullopt) << "only operations 2 and 8 read a text";
  EXPECT_EQ(calls[2]->text, "hello from the probe");
}

// 5000 bytes before the NUL: the read stops at the bound and says so.
TEST(sim_device, a_text_without_a_near_nul_is_cut_at_the_bound) {
  machine m(probe::image(), probe::config(probe::long_text));
  const outcome& o = m.run();
  ASSERT_EQ(o.log.size(), 1u);
  EXPECT_EQ(o.log[0], std::string(sim_device::text_bound, 'x'));
  EXPECT_TRUE(sim_calls(o)[0]->text_cut);
}

// 256 texts of the bound fill the log's byte cap exactly: all are kept, and
// only the one text after them is dropped.
TEST(sim_device, the_log_takes_texts_up_to_exactly_its_byte_cap) {
  static_assert(256 * sim_device::text_bound == sim_device::max_log_bytes);
  machine m(probe::image(), probe::config(probe::log_full));
  const outcome& o = m.run();
  ASSERT_EQ(o.log.size(), 256u);
  EXPECT_EQ(o.log.back(), std::string(sim_device::text_bound, 'x'));
  EXPECT_EQ(o.log_texts_dropped, 1u);
  EXPECT_EQ(o.log_bytes_dropped, std::string("hello from the probe").size());
}

} // namespace
