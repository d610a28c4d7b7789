// The engine wrapper's private view of Unicorn: the handle, the error checker and the guard around hook bodies.
// Only the engine wrapper's own sources (core/cpu*.cpp) include it; nothing else sees Unicorn.
#pragma once

#include <unicorn/unicorn.h>

#include <exception>
#include <map>
#include <memory>
#include <vector>

#include "core/cpu.h"

namespace tovrask {

struct engine_state {
  uc_engine* uc = nullptr;
  std::exception_ptr pending; // thrown inside a hook, rethrown by cpu::run
  uc_context* context = nullptr;
  uc_context* fresh = nullptr; // remembered for the next run
  std::vector<char> initial;   // the context before the first instruction
  struct device {
    device_read_fn read;
    device_write_fn write;
    engine_state* engine;
  };
  std::map<uint32_t, std::unique_ptr<device>> devices; // by base: the engine holds their addresses
};

// Turns an engine error into an engine_error of its kind, saying what was being done.
void check(uc_err e, const char* what);

// Runs a hook body; an exception cannot cross the engine's C frames, so it
// is parked and the run stopped.
template <typename F> auto guarded(engine_state& e, F&& body, decltype(body()) on_error) {
  try {
    return body();
  } catch (...) {
    if (!e.pending) e.pending = std::current_exception();
    uc_emu_stop(e.uc);
    return on_error;
  }
}

} // namespace tovrask
