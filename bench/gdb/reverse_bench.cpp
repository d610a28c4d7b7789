// Going back under gdb, each figure beside its goal: reverse-stepi 200,000 instructions into a hosted run (the
// hypervisor and its guest), and reverse-continue across 10^7 instructions of a run that loops after a breakpoint.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "gdb/target.h"
#include "request/hosted_run.h"
#include "request/options.h"
#include "support/loaded_image.h"

using namespace tovrask;
using clock_type = std::chrono::steady_clock;

namespace {

struct quiet_port : debug_port {
  bool interrupt_requested() override { return false; }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(clock_type::time_point t) { return std::chrono::duration<double, std::milli>(clock_type::now() - t).count(); }

// Each round: the run taken to `from`, then the reverse command timed.
template <typename Back> double timed_back(const program& image, const machine_config& config, uint64_t from, int rounds, Back back) {
  quiet_port port;
  gdb::history h([&] { return std::make_unique<machine>(image, config); }, port);
  gdb::target t(h);
  t.start();
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    t.go_to(from);
    if (t.guest().instructions() != from) throw std::runtime_error("the run ended before the count asked for");
    auto at = clock_type::now();
    back(t);
    ms.push_back(ms_since(at));
  }
  return median(ms);
}

} // namespace

int main() {
  const program& kernel = loaded_image(TOVRASK_IMAGE);

  request::options o;
  o.image = TOVRASK_IMAGE;
  o.hypervisor = TOVRASK_HV;
  request::hosted_setup hosted = request::hosted_setup_of(o, kernel);
  double step = timed_back(hosted.hypervisor, hosted.config, 200'000, 9, [](gdb::target& t) {
    if (!t.back(true) || t.guest().instructions() != 199'999) throw std::runtime_error("reverse-stepi missed its count");
  });
  std::printf("reverse-stepi 200,000 instructions into a hosted run: %.1f ms (goal <= 20 ms)\n", step);

  // test_main's first instructions made a loop without end (nop; then inc %eax; jmp back to the inc): a breakpoint at test_main is hit
  // once, and the run goes on for the budget.
  machine_config loop;
  loop.budget = 30'000'000;
  loop.time_limit = std::chrono::seconds(60);
  loop.patches.push_back({kernel.image.symbols().address_of("test_main"), {0x90, 0x40, 0xEB, 0xFD}});
  uint64_t start = 0;
  {
    machine m(kernel, loop);
    quiet_port port;
    m.attach(port);
    m.insert_breakpoint(m.symbol("test_main"));
    m.resume(false);
    start = m.instructions();
  }
  const uint64_t span = 10'000'000;
  double back = timed_back(kernel, loop, start + span, 5, [&](gdb::target& t) {
    if (!t.insert(gdb::point_kind::software, t.guest().symbol("test_main"), 1)) throw std::runtime_error("no breakpoint");
    auto s = t.back(false);
    if (!s || t.guest().instructions() != start) throw std::runtime_error("reverse-continue missed the breakpoint");
    t.remove(gdb::point_kind::software, t.guest().symbol("test_main"), 1);
  });
  std::printf("reverse-continue across 10^7 instructions: %.0f ms (goal <= 1000 ms)\n", back);
  return 0;
}
