// A debugger's resume to an exact instruction count: the count stopped at, wherever the engine's blocks and the timer's
// interrupts fall, agrees with single steps, and the run goes on to the outcome it has alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "probe.h"

using namespace tovrask;

namespace {

struct quiet_port : debug_port {
  bool interrupt_requested() override { return false; }
};

struct kind_of_run {
  const char* name;
  const program& image;
  machine_config config;
};

machine_config host() {
  machine_config c;
  c.mode = boot_mode::host;
  c.budget = 2'000'000;
  return c;
}

const program& pc_kernel(const std::string& name) { return loaded_image(PC_KERNEL_DIR "/" + name + ".elf"); }

// Guest mode; timer ticks awaited in hlt; ticks taken inside a busy loop's blocks.
std::vector<kind_of_run> runs() {
  return {
      {"guest", probe::image(), probe::config(probe::runaway, 5000)},
      {"pc_mode3", pc_kernel("pc_mode3"), host()},
      {"pc_busy", pc_kernel("pc_busy"), host()},
  };
}

struct position {
  uint64_t count;
  uint32_t eip;
};

TEST(exact_count, a_resume_to_a_count_stops_where_single_steps_pass_and_the_run_ends_as_alone) {
  for (auto& r : runs()) {
    machine alone(r.image, r.config);
    const outcome& plain = alone.run();
    ASSERT_GT(plain.instructions, 400u) << r.name;
    const uint64_t middle = plain.instructions / 2;

    // The positions single steps pass through from the middle of the run on.
    std::vector<position> stepped;
    {
      machine m(r.image, r.config);
      quiet_port port;
      m.attach(port);
      ASSERT_EQ(m.resume_to(middle).what, debug_stop::kind::reached) << r.name;
      ASSERT_EQ(m.instructions(), middle) << r.name;
      for (int i = 0; i < 150 && !m.finished(); ++i) {
        m.resume(true);
        stepped.push_back({m.instructions(), m.read(reg::eip)});
      }
    }
    for (size_t i = 0; i < stepped.size(); i += 7) {
      machine m(r.image, r.config);
      quiet_port port;
      m.attach(port);
      debug_stop s = m.resume_to(stepped[i].count);
      ASSERT_EQ(s.what, debug_stop::kind::reached) << r.name << " at " << stepped[i].count;
      EXPECT_EQ(m.instructions(), stepped[i].count) << r.name;
      EXPECT_EQ(m.read(reg::eip), stepped[i].eip) << r.name << " at " << stepped[i].count;
      EXPECT_EQ(s.address, stepped[i].eip) << r.name;
      // Asked again, a count reached stops at once.
      EXPECT_EQ(m.resume_to(stepped[i].count).what, debug_stop::kind::reached) << r.name;
      EXPECT_EQ(m.instructions(), stepped[i].count) << r.name;
      while (!m.finished()) m.resume(false);
      EXPECT_EQ(m.result().instructions, plain.instructions) << r.name;
      EXPECT_EQ(m.result().end.reason, plain.end.reason) << r.name;
      EXPECT_EQ(m.full_trace().size(), alone.full_trace().size()) << r.name;
    }
  }
}

TEST(exact_count, a_count_past_the_end_ends_the_run_as_alone) {
  for (auto& r : runs()) {
    machine alone(r.image, r.config);
    const outcome& plain = alone.run();
    machine m(r.image, r.config);
    quiet_port port;
    m.attach(port);
    EXPECT_EQ(m.resume_to(plain.instructions + 1000).what, debug_stop::kind::ended) << r.name;
    EXPECT_EQ(m.result().instructions, plain.instructions) << r.name;
    EXPECT_EQ(m.result().end.reason, plain.end.reason) << r.name;
  }
}

} // namespace
