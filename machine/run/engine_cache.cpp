// A few kept engines per thread, the most recent first; a run of another program, memory size or mode than theirs, or one beside another machine, gets a new one.
#include "run/engine_cache.h"

#include <algorithm>

#include <deque>


namespace tovrask {

namespace {
// Runs that alternate between the modes or a few memory sizes (a fuzzer's)
// each find theirs; guest memory is mapped on demand, so an idle engine
// costs little.
constexpr size_t kept_engines = 6;
thread_local std::deque<std::unique_ptr<engine>> kept;
}

std::unique_ptr<engine> take_engine(uint32_t memory_size, boot_mode mode, uint64_t hooks_key, cpu_model model) {
  // Another program's code would need the translation cache flushed, which
  // costs more than a new engine.
  for (auto it = kept.begin(); it != kept.end(); ++it) {
    auto& k = *it;
    if (k->memory_size != memory_size || k->mode != mode || k->model != model || k->hooked_for != hooks_key) continue;
    auto e = std::move(k);
    kept.erase(it);
    e->memory.clear();
    return e;
  }
  auto e = std::make_unique<engine>(model);
  e->memory_size = memory_size;
  e->mode = mode;
  return e;
}

void engine::translated_spin(uint32_t address) {
  auto at = std::lower_bound(spins_translated.begin(), spins_translated.end(), address);
  if ((at == spins_translated.end() || *at != address) && spins_translated.size() < max_spins_translated)
    spins_translated.insert(at, address);
}

bool engine::spin_translated(uint32_t address) const {
  return std::binary_search(spins_translated.begin(), spins_translated.end(), address);
}

void keep_engine(std::unique_ptr<engine> e) {
  kept.push_front(std::move(e));
  if (kept.size() > kept_engines) kept.pop_back();
}

} // namespace tovrask
