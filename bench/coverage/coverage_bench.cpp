// What --coverage costs: runs in the process with and without the block record, the tracefile from a record, the whole tool.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "coverage/block_record.h"
#include "coverage/line_table.h"
#include "coverage/tracefile.h"
#include "run/machine.h"
#include "judge/verdict.h"
#include "support/loaded_image.h"

// Google Benchmark drives four cases: a run inside this process with or without a block record
// attached, the making of tracefile text from one finished record, the reading of the line table
// alone, and the tool started as a child process. The in-process cases take their image and
// configuration from the same two helpers. A run or child that ends otherwise than expected marks
// its case as failed through SkipWithError.
extern char** environ;

namespace {

const tovrask::program& image() { return tovrask::loaded_image(TOVRASK_IMAGE); }

tovrask::machine_config config_of(bool host) {
  tovrask::machine_config c;
  if (host) c.mode = tovrask::boot_mode::host;
  return c;
}

// arg 0: guest or host mode; arg 1: recording or not.
void run_in_process(benchmark::State& state) {
  bool host = state.range(0), recording = state.range(1);
  tovrask::verdict expected = host ? tovrask::verdict::host_end : tovrask::verdict::pass;
  for (auto _ : state) {
    // Declared before the machine that is handed its address, so the record is destroyed after it.
    // Both are built anew in each iteration, so making them is part of the time in either variant.
    tovrask::coverage::block_record record;
    tovrask::machine m(image(), config_of(host));
    if (recording) m.watch_blocks(&record);
    if (tovrask::judge(m.run()).verdict != expected) state.SkipWithError("unexpected verdict");
    benchmark::DoNotOptimize(record);
  }
  state.SetLabel(std::string(host ? "host" : "guest") + (recording ? ", blocks recorded" : ", plain"));
}

// The record of one run turned into the tracefile's text, lines and branches (the line table read once).
void tracefile_of_a_run(benchmark::State& state) {
  bool host = state.range(0);
  // Static, so the table is read on the first call only and serves both modes and every
  // repetition; its cost is measured by line_table_read instead.
  static const auto lines = tovrask::coverage::line_table::read(TOVRASK_IMAGE);
  tovrask::coverage::block_record record;
  {
    // The run happens once, outside the timed loop, and its machine is gone before timing starts.
    // From there on only the record and the image are needed.
    tovrask::machine m(image(), config_of(host));
    m.watch_blocks(&record);
    m.run();
  }
  for (auto _ : state) {
    auto t = tovrask::coverage::trace_of(lines, image().image.symbols(), record.instruction_counts(image()), record.branch_counts(image()));
    benchmark::DoNotOptimize(t.text("tovrask"));
  }
  state.SetLabel(host ? "host" : "guest");
}

void line_table_read(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tovrask::coverage::line_table::read(TOVRASK_IMAGE));
}

// arg 0: with --coverage or not.
void whole_tool(benchmark::State& state) {
  bool covering = state.range(0);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  std::string file = "/tmp/tovrask_coverage_bench.info";
  std::vector<std::string> args = {TOVRASK_TOOL, "run", TOVRASK_IMAGE};
  if (covering) args.insert(args.end(), {"--coverage", file});
  // These pointers lead into the strings of args, so args must have its final size before this
  // loop: a later insert could move the strings and leave argv dangling.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, TOVRASK_TOOL, &quiet, nullptr, argv.data(), environ) != 0) state.SkipWithError("cannot start the tool");
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("the tool did not pass");
  }
  posix_spawn_file_actions_destroy(&quiet);
  state.SetLabel(covering ? "--coverage" : "plain");
}

BENCHMARK(run_in_process)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMicrosecond)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(tracefile_of_a_run)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(line_table_read)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
// The iteration count is fixed, giving 20 x 5 = 100 child processes for each argument. Left to
// itself, the library chooses the count from this process's own CPU time, which leaves out the
// child's.
BENCHMARK(whole_tool)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(5)->ReportAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();
