// One kept engine per thread; a run of another program or memory size, or one beside another machine, gets a new one.
#include "run/engine_cache.h"

#include "core/program.h"

namespace tovrask {

namespace {
thread_local std::unique_ptr<engine> kept;
}

std::unique_ptr<engine> take_engine(uint32_t memory_size, boot_mode mode, const program& image) {
  // Another program's code would need the translation cache flushed, which
  // costs more than a new engine.
  if (kept && kept->memory_size == memory_size && kept->mode == mode && kept->hooked_for == image.id) {
    auto e = std::move(kept);
    e->memory.clear();
    return e;
  }
  auto e = std::make_unique<engine>();
  e->memory_size = memory_size;
  e->mode = mode;
  return e;
}

void keep_engine(std::unique_ptr<engine> e) { kept = std::move(e); }

} // namespace tovrask
