// The reference machine's speed: one guest run inside the process, the whole tool from start to exit, the fault matrix.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <stdexcept>

#include "run/fault_matrix.h"
#include "run/machine.h"
#include "judge/verdict.h"
#include "support/loaded_image.h"

// Prints the instruction count and verdict of one guest run, then hands over to Google Benchmark
// for the timed cases: the same run repeated in process, the tool as a child process, and the
// fault matrix in process. The two single-run cases check their outcome and report an error if it
// is not a pass.
extern char** environ;

namespace {

const tovrask::program& image() { return tovrask::loaded_image(TOVRASK_IMAGE); }

void guest_run_in_process(benchmark::State& state) {
  uint64_t instructions = 0;
  for (auto _ : state) {
    tovrask::machine m(image(), tovrask::machine_config{});
    const auto& o = m.run();
    if (tovrask::judge(o).verdict != tovrask::verdict::pass) state.SkipWithError("the run did not pass");
    // Overwritten in each iteration, so the counter shows the last run's count, not a sum or a
    // mean.
    instructions = o.instructions;
  }
  state.counters["guest_instructions"] = static_cast<double>(instructions);
}

void whole_tool(benchmark::State& state) {
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  // The list is the same for every child, so it is built once outside the timed loop; the null
  // marks its end for posix_spawn.
  char* argv[] = {const_cast<char*>(TOVRASK_TOOL), const_cast<char*>("run"), const_cast<char*>(TOVRASK_IMAGE), nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, TOVRASK_TOOL, &quiet, nullptr, argv, environ) != 0) state.SkipWithError("cannot start the tool");
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("the tool did not pass");
  }
  posix_spawn_file_actions_destroy(&quiet);
}

void fault_matrix_in_process(benchmark::State& state) {
  for (auto _ : state) {
    auto rows = tovrask::fault_matrix(image(), tovrask::machine_config{});
    benchmark::DoNotOptimize(rows.data());
  }
  // A plain number, not a rate: how many faults hv_faults() lists, to set beside the time for a
  // whole matrix.
  state.counters["runs"] = static_cast<double>(tovrask::hv_faults().size());
}

BENCHMARK(guest_run_in_process)->Unit(benchmark::kMicrosecond)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(whole_tool)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(fault_matrix_in_process)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

} // namespace

// Written out instead of BENCHMARK_MAIN so that the count comes first, whatever benchmark filter
// is given on the command line.
int main(int argc, char** argv) {
  // The instruction count is exact, so one run tells it.
  tovrask::machine m(image(), tovrask::machine_config{});
  const auto& o = m.run();
  std::printf("guest instructions from entry to the exit hypercall: %llu (goal: at most 1000), verdict %s\n",
              static_cast<unsigned long long>(o.instructions), std::string(tovrask::name_of(tovrask::judge(o).verdict)).c_str());
  // Takes argc by address because it removes the flags it recognises from the argument list.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
