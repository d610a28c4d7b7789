// The user's gdb on QEMU's stub: a guest run checked as any QEMU run, served, and reported without a verdict.
#include "request/qemu_gdb.h"

#include "core/hex.h"
#include "judge/hv_end.h"
#include "request/qemu_request.h"
#include "judge/guest_text.h"
#include "judge/report.h"

namespace tovrask::request {

// Serves a guest run on QEMU to the user's gdb and turns what comes back into a report. Options
// that need the tool's own view of the guest are refused before QEMU starts. If the served run
// comes back judged, its outcome is passed on with a configuration; otherwise only the
// hypervisor's serial text and QEMU's status are left to tell of, and served_text and
// served_document print that result.
served_guest_run serve_qemu_guest(const options& o, const program& p, uint16_t port, const std::function<void(uint16_t)>& listening,
                                  const std::function<bool()>& give_up) {
  if (o.mode() == boot_mode::host)
    throw input_error("--gdb on QEMU serves guest mode (a hypervisor and its guest); for host mode, the in-process machine's stub");
  if (o.tap) throw input_error("--tap reports a verdict, and a run under gdb on QEMU may end with none (use --json or the text report)");
  if (o.trace) throw input_error("--trace shows what the tool watched, and under gdb on QEMU it sees only what comes after gdb leaves");
  if (!o.patches.empty())
    throw input_error("--patch is written through the tool's own connection to QEMU's stub, which gdb has under --gdb on QEMU");
  served_guest_run r;
  r.run = qemu::serve_qemu_to_gdb(qemu_options_of(o, p), port, listening, give_up);
  if (r.run.judged) {
    // The configuration is read from the judged outcome, so it must be made before the next
    // statement moves that outcome away.
    machine_config c = reported_config(*r.run.judged->qemu, o);
    r.judged = finished_run{std::move(*r.run.judged), std::move(c)};
    return r;
  }
  r.hypervisor = read_hypervisor_report(r.run.com1, r.run.qemu_status);
  // The reader above is given only the bytes that were kept, so the count of lost ones is added by
  // hand.
  r.hypervisor.serial_bytes_dropped = r.run.com1_bytes_dropped;
  // The first case that holds wins: a run stopped at its time bound is told as that, even if a
  // signal ended QEMU too.
  std::string end = r.run.timed_out  ? "the time bound passed and QEMU was stopped (--timeout)"
                    : r.run.given_up ? "gdb ended and QEMU was stopped"
                    : r.run.qemu_signal ? "QEMU was ended by signal " + std::to_string(*r.run.qemu_signal)
                    : r.hypervisor.exit_code ? "QEMU ended with debug-exit code " + hex(*r.hypervisor.exit_code)
                                             : "QEMU ended with status " + std::to_string(r.run.qemu_status.value_or(0));
  if (r.run.gdb_left && !r.run.given_up) end = "gdb left and QEMU ran on: " + end;
  r.reason = "not judged: gdb had QEMU's stub, so the tool saw nothing the guest did; " + end;
  return r;
}

// For a run left unjudged: serve_qemu_guest fills in the hypervisor's report and the reason only
// then.
std::string served_text(const served_guest_run& r) {
  std::string s;
  for (const std::string& line : r.hypervisor.lines) s += "hypervisor: " + escaped(line) + "\n";
  for (const std::string& note : hypervisor_cut_notes(r.hypervisor, true)) s += note + "\n";
  return s + "VERDICT: none (" + r.reason + ")\n";
}

// Values that are absent are written as null, so a reader finds the same keys after every unjudged
// run.
nlohmann::json served_document(const served_guest_run& r) {
  return {{"backend", "qemu"},
          {"mode", "guest"},
          {"judged", false},
          {"verdict", nullptr},
          {"reason", r.reason},
          {"qemu",
           {{"command", r.run.command},
            {"status", r.run.qemu_status ? nlohmann::json(*r.run.qemu_status) : nlohmann::json(nullptr)},
            {"timed_out", r.run.timed_out},
            {"wall_seconds", r.run.wall_seconds},
            {"hypervisor", {{"lines", r.hypervisor.lines.kept()},
                            {"lines_dropped", r.hypervisor.lines.dropped()},
                            {"serial_bytes_dropped", r.hypervisor.serial_bytes_dropped},
                            {"exit_code", r.hypervisor.exit_code ? nlohmann::json(*r.hypervisor.exit_code) : nlohmann::json(nullptr)}}}}}};
}

} // namespace tovrask::request
