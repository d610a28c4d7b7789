// A run of the in-process machine under its gdb stub, for `run --gdb` and `debug`.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>

#include "core/program.h"
#include "request/carry_out.h"

namespace tovrask::request {

// Listens on 127.0.0.1:port (0: a free one), tells `listening` the port,
// serves one gdb and runs the machine to its end (or, after gdb's kill, to
// where it stood: reported as cut short). Throws input_error for settings
// that a stub cannot serve.
// `give_up` ends the wait for a debugger that will not come: the machine
// does not run, and debugger_gone is thrown.
struct debugger_gone : std::runtime_error {
  debugger_gone() : std::runtime_error("the debugger ended before it connected") {}
};
finished_run run_under_stub(const options& o, const program& p, uint16_t port, const std::function<void(uint16_t port)>& listening,
                            const std::function<bool()>& give_up = {});

} // namespace tovrask::request
