// Worker threads take the next entry from a shared counter; a run that throws ends with no verdict.
#include "suite/runner.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <numeric>
#include <thread>

namespace tovrask::suite {

std::string what_happened(const result& r) {
  if (!r.judged) return "no verdict, " + r.error;
  return std::string(name_of(r.judged->verdict)) + ", " + r.judged->reason;
}

namespace {

result run_one(const entry& e) {
  result r;
  r.of = &e;
  auto start = std::chrono::steady_clock::now();
  try {
    r.run = tool::run_on_backend(e.options, *e.image);
    r.judged = judge(r.run->out);
    r.met = r.judged->verdict == e.expect;
  } catch (const std::exception& x) {
    r.error = x.what();
  }
  r.elapsed = std::chrono::steady_clock::now() - start;
  return r;
}

} // namespace

std::vector<result> run_entries(const std::vector<const entry*>& entries, unsigned jobs,
                                const std::function<void(const result&)>& ended) {
  std::vector<size_t> order(entries.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return entries[a]->engine_key < entries[b]->engine_key; });

  std::vector<result> results(entries.size());
  std::atomic<size_t> next{0};
  std::mutex report;
  auto work = [&] {
    for (size_t n; (n = next.fetch_add(1)) < order.size();) {
      size_t i = order[n];
      results[i] = run_one(*entries[i]);
      std::lock_guard lock(report);
      if (ended) ended(results[i]);
    }
  };
  jobs = std::max(1u, std::min<unsigned>(jobs, static_cast<unsigned>(entries.size())));
  if (jobs == 1) {
    work();
    return results;
  }
  std::vector<std::jthread> threads;
  for (unsigned t = 0; t < jobs; ++t) threads.emplace_back(work);
  threads.clear(); // joins
  return results;
}

} // namespace tovrask::suite
