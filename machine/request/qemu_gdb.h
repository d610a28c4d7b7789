// A guest run on QEMU served to the user's gdb through QEMU's own stub: the checks, the run, and its report, judged once gdb has left.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/program.h"
#include "qemu_served.h"
#include "request/carry_out.h"
#include "request/options.h"
#include "judge/qemu_record.h"

namespace tovrask::request {

// What the tool knows of the run. When gdb left with QEMU running, the
// watcher took the stub and the run is `judged` as any other; else only
// how QEMU ended and the hypervisor's own lines, without a verdict.
struct served_guest_run {
  std::optional<finished_run> judged;
  qemu::served_run run;
  hypervisor_report hypervisor;
  std::string reason; // why there is no verdict, and how QEMU ended
};

// Throws input_error for host mode, --tap, --trace and --patch (which only the tool's
// own connection could write), and every QEMU guest run's checks.
served_guest_run serve_qemu_guest(const options& o, const program& p, uint16_t port, const std::function<void(uint16_t)>& listening,
                                  const std::function<bool()>& give_up = {});

// The report: the hypervisor's lines and "VERDICT: none (...)", or JSON.
std::string served_text(const served_guest_run& r);
nlohmann::json served_document(const served_guest_run& r);

// Exit status 4, as for a run without a verdict: never a pass.
inline constexpr int served_exit_code = 4;

} // namespace tovrask::request
