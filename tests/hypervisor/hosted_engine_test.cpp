// A hosted run's engine kept for the next run of the same hypervisor and guest, taken again, and the outcome as a cold run's.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "request/carry_out.h"
#include "request/hosted_run.h"
#include "request/hypervisor_boot.h"
#include "run/machine.h"
#include "judge/verdict.h"
#include "tiny_guests.h"

using namespace tovrask;

namespace {

struct hosted {
  nlohmann::json document; // the outcome as --json gives it, without its wall time
  bool kept;               // ran on a kept engine
};

request::options options_for(const std::string& image, const std::string& fault) {
  request::options o;
  o.image = image;
  o.hv_fault = fault;
  o.hypervisor = TOVRASK_HV;
  return o;
}

// As request::run_hosted, with the machine in view. The hypervisor is read
// afresh each time, as each run of the tool or a suite reads it.
hosted run(const request::options& o, const program& guest) {
  request::hosted_setup s = request::hosted_setup_of(o, guest);
  machine m(s.hypervisor, s.config);
  outcome out = m.run();
  judged_from_the_guest(out);
  request::finished_run r{std::move(out), s.guest_config};
  nlohmann::json doc = request::outcome_document(o, r, judge(r.out));
  doc.erase("wall_time_us");
  return {std::move(doc), m.on_kept_engine()};
}

// Engines are kept per thread: a thread of its own starts with none.
template <class F> void on_a_new_thread(F f) { std::thread(f).join(); }

struct row {
  std::string guest, fault;
};

// Each row run cold on a thread of its own, then every row in turn on one
// thread: the first run of a hypervisor and guest pair makes the engine,
// every later one takes it (whatever fault= the hypervisor is given: its
// command line is no part of its code), and each gives its cold outcome.
// A new guest under the same hypervisor is another program's code: a new
// engine. The id a load was given once made every run a cold one.
TEST(HostedEngine, a_kept_engine_serves_the_next_run_of_the_pair_and_changes_nothing) {
  // store-skipped ends the run in the guest (test_main returns), under the
  // hypervisor's paging: the next run must not see through it.
  const std::vector<row> rows = {{TOVRASK_IMAGE, "none"},           {TOVRASK_IMAGE, "store-skipped"}, {TOVRASK_IMAGE, "none"},
                                 {tiny("hv_software_int"), "none"}, {TOVRASK_IMAGE, "eax-clobbered"}, {tiny("hv_software_int"), "none"}};
  std::vector<program> guests;
  for (auto& r : rows) guests.push_back(program::load(r.guest));
  std::vector<hosted> cold(rows.size());
  for (size_t i = 0; i < rows.size(); ++i)
    on_a_new_thread([&] { cold[i] = run(options_for(rows[i].guest, rows[i].fault), guests[i]); });
  const bool first_of_pair[] = {true, false, false, true, false, false};
  on_a_new_thread([&] {
    for (size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(rows[i].guest + " fault=" + rows[i].fault);
      EXPECT_FALSE(cold[i].kept) << "a new thread has no engine to keep";
      hosted warm = run(options_for(rows[i].guest, rows[i].fault), guests[i]);
      EXPECT_EQ(warm.kept, !first_of_pair[i]);
      EXPECT_EQ(warm.document, cold[i].document);
    }
  });
  EXPECT_EQ(cold[0].document["verdict"], "PASS");
  EXPECT_EQ(cold[1].document["verdict"], "FAIL");
  EXPECT_EQ(cold[2].document["verdict"], "PASS");
}

// The hypervisor's file is read once for runs that follow one another, and
// afresh once it changes: a longer file (a byte added) is another program.
TEST(HostedEngine, the_hypervisor_is_read_again_once_its_file_changes) {
  const std::string copy = (std::filesystem::temp_directory_path() / "hv-copy.elf").string();
  std::filesystem::copy_file(TOVRASK_HV, copy, std::filesystem::copy_options::overwrite_existing);
  request::options o = options_for(TOVRASK_IMAGE, "none");
  o.hypervisor = copy;
  const program guest = program::load(TOVRASK_IMAGE);
  on_a_new_thread([&] {
    const uint64_t first = request::hosted_setup_of(o, guest).hypervisor.id;
    EXPECT_EQ(request::hosted_setup_of(o, guest).hypervisor.id, first) << "the same file";
    std::ofstream(copy, std::ios::binary | std::ios::app) << '\0';
    EXPECT_NE(request::hosted_setup_of(o, guest).hypervisor.id, first) << "the file changed";
  });
  std::filesystem::remove(copy);
}

} // namespace
