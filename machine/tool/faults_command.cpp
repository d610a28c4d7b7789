// `tovrask faults`: the hypervisor-fault matrix (guest mode) and the host fault cases with their roads through the IDT.
#include <cstdio>
#include <iostream>

#include "run/fault_matrix.h"
#include "run/host_faults.h"
#include "judge/guest_text.h"
#include "judge/report.h"
#include "request/hypervisor_boot.h"
#include "tool/commands.h"

namespace tovrask::tool {

namespace {
// Host mode: the eight fault cases, each with its road through the IDT.
int host_faults_command(const options& o, const program& p) {
  // One configuration serves as the base for every case.
  machine_config base = request::machine_config_of(o, p);
  auto rows = host_fault_matrix(p, base);
  bool all = true;
  for (auto& r : rows) all = all && r.as_expected;
  // Searched from the end of the trace, so the last IDT event gives the road. A run with none
  // shows "-".
  auto road = [](const host_fault_row& r) {
    for (auto it = r.result.trace.rbegin(); it != r.result.trace.rend(); ++it)
      if (auto* d = std::get_if<idt_event>(&it->detail)) return d->history + " at " + it->where;
    return std::string("-");
  };
  // JSON is tested before TAP, so it wins if both are set.
  if (o.json) {
    nlohmann::json a = nlohmann::json::array();
    for (auto& r : rows)
      a.push_back({{"case", r.fault->name}, {"patch", r.fault->patch}, {"what", r.fault->what}, {"verdict", name_of(r.judged.verdict)},
                   {"expected", name_of(r.fault->expected)}, {"as_expected", r.as_expected}, {"reason", r.judged.reason},
                   {"road", road(r)}, {"log", r.result.log}});
    // The logs may hold guest bytes that are not UTF-8, on which dump() would throw; lossless()
    // makes them fit first.
    std::cout << lossless(std::move(a)).dump(2) << "\n";
  } else if (o.tap) {
    std::vector<tap_line> lines;
    for (auto& r : rows)
      lines.push_back({r.as_expected, "host fault " + std::string(r.fault->name) + ": " + std::string(name_of(r.judged.verdict))});
    std::cout << tap_report(lines);
  } else {
    std::printf("%-21s %-9s %s\n", "host fault", "verdict", "road");
    for (auto& r : rows) {
      std::string verdict = std::string(name_of(r.judged.verdict)) + (r.as_expected ? "" : " (UNEXPECTED)");
      // The widths pad but never cut: an unexpected verdict such as "PASS (UNEXPECTED)" is 17
      // characters in a column of 9 and pushes its road to the right.
      std::printf("%-21s %-9s %s\n", std::string(r.fault->name).c_str(), verdict.c_str(), escaped(road(r)).c_str());
    }
  }
  // The exit code tells whether each case went as expected, not whether each passed: a case
  // expected to fail that does fail counts towards 0.
  return all ? 0 : 1;
}

} // namespace

int faults_command(const options& o) {
  program p = request::checked_image(o);
  if (o.mode() == boot_mode::host && o.which_backend() == request::backend::qemu)
    throw request::input_error("faults --mode host runs on the in-process machine only (--backend machine)");
  if (o.mode() == boot_mode::host) return host_faults_command(o, p);
  std::vector<matrix_row> rows;
  if (o.which_backend() == request::backend::qemu || o.hypervisor) {
    // Each kind through the request layer, as `run --hv-fault KIND` makes it
    // with the hypervisor kernel, on QEMU or on the in-process PC.
    // The switch first: a file that is no hypervisor of this matrix is
    // told in the matrix's words.
    request::check_fault_switch(o);
    request::check_runnable(o, p);
    rows = fault_matrix([&](const hv_fault_info& f) {
      options one = o;
      one.hv_fault = f.name;
      return request::run_on_backend(one, p).out;
    });
  } else {
    rows = fault_matrix(p, request::machine_config_of(o, p));
  }
  bool all = true;
  for (auto& r : rows) all = all && r.as_expected;
  // Caught, missed, or neither: a run that never reached the test could do neither.
  auto caught_word = [](const matrix_row& r) {
    return !r.reached ? "not reached" : r.fault->kind == hv_fault::none ? "-" : r.caught ? "yes" : "no";
  };
  if (o.json) {
    nlohmann::json a = nlohmann::json::array();
    for (auto& r : rows)
      a.push_back({{"hv_fault", r.fault->name}, {"wrong", r.fault->wrong}, {"verdict", name_of(r.judged.verdict)},
                   {"reason", r.judged.reason}, {"reached", r.reached},
                   {"caught", r.reached ? nlohmann::json(r.caught) : nlohmann::json(nullptr)}, {"visible", r.fault->visible},
                   {"as_expected", r.as_expected}, {"why", r.why}, {"log", r.outcome.log}});
    std::cout << lossless(std::move(a)).dump(2) << "\n";
  } else if (o.tap) {
    std::vector<tap_line> lines;
    for (auto& r : rows)
      lines.push_back({r.as_expected, "hv-fault " + std::string(r.fault->name) + ": " + std::string(name_of(r.judged.verdict)) +
                                          (!r.reached ? ", test not reached" : r.fault->kind == hv_fault::none ? "" : r.caught ? ", caught" : ", not caught")});
    std::cout << tap_report(lines);
  } else {
    std::printf("%-22s %-8s %-11s %s\n", "hv-fault", "verdict", "caught", "why");
    for (auto& r : rows) {
      const char* caught = caught_word(r);
      std::string why = r.fault->visible || r.why != r.fault->why ? r.why : "outside what the test can see: " + r.why;
      if (!r.as_expected) why = r.why != r.fault->why ? "UNEXPECTED: " + why : "UNEXPECTED (" + r.judged.reason + "): " + why;
      std::printf("%-22s %-8s %-11s %s\n", std::string(r.fault->name).c_str(), std::string(name_of(r.judged.verdict)).c_str(), caught,
                  escaped(why).c_str());
    }
  }
  return all ? 0 : 1;
}


} // namespace tovrask::tool
