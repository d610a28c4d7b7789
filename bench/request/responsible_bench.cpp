// What naming the hypervisor's instruction adds to a failing run on the PC: the run and its judgement alone, and with the replays that name it.
#include <benchmark/benchmark.h>

#include "judge/verdict.h"
#include "request/carry_out.h"
#include "request/responsible.h"

using namespace tovrask;

namespace {

request::options on_the_pc(const char* fault) {
  request::options o;
  o.image = TOVRASK_IMAGE;
  o.hypervisor = TOVRASK_HV;
  o.hv_fault = fault;
  o.timeout = 60;
  return o;
}

// state.range(0): the fault kind, by its place in `kinds`.
const char* const kinds[] = {"eax-clobbered", "error-code-at-top", "store-skipped"};

void run_judged(benchmark::State& state) {
  auto o = on_the_pc(kinds[state.range(0)]);
  program p = request::checked_image(o);
  for (auto _ : state) benchmark::DoNotOptimize(judge(request::run_on_backend(o, p).out));
  state.SetLabel(kinds[state.range(0)]);
}

void run_judged_and_named(benchmark::State& state) {
  auto o = on_the_pc(kinds[state.range(0)]);
  program p = request::checked_image(o);
  for (auto _ : state) {
    judgement j = judge(request::run_on_backend(o, p).out);
    request::name_responsible(o, p, j);
    if (j.diagnosis.empty() || !j.diagnosis[0].responsible) state.SkipWithError("nothing named");
    benchmark::DoNotOptimize(j);
  }
  state.SetLabel(kinds[state.range(0)]);
}

BENCHMARK(run_judged)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(run_judged_and_named)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
