// The tovrask tool: run an image under the reference machine, or print the hypervisor-fault matrix.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>

#include "core/hex.h"
#include "run/fault_matrix.h"
#include "run/report.h"

using namespace tovrask;

namespace {

struct options {
  std::string image;
  uint32_t memory_mib = layout::default_memory >> 20;
  std::optional<uint32_t> frames, max_vaddr;
  uint64_t budget = machine_config{}.budget;
  double timeout = 10.0;
  std::string hv_fault = "none";
  bool json = false, tap = false, trace = false;

  machine_config config() const {
    machine_config c;
    c.memory = memory_mib << 20;
    c.frames = frames;
    c.max_vaddr = max_vaddr;
    c.budget = budget;
    c.time_limit = std::chrono::milliseconds(static_cast<long long>(timeout * 1000));
    c.fault = *hv_fault_named(hv_fault);
    return c;
  }
};

void common_options(CLI::App& cmd, options& o) {
  cmd.add_option("IMAGE", o.image, "the kernel image (ELF32, i386, ET_EXEC)")->required();
  cmd.add_option("--memory", o.memory_mib, "guest memory in MiB")->check(CLI::Range(2, 512));
  cmd.add_option("--budget", o.budget, "guest instructions before a TIMEOUT");
  cmd.add_option("--timeout", o.timeout, "seconds of wall time before a TIMEOUT")->check(CLI::PositiveNumber);
  auto json = cmd.add_flag("--json", o.json, "print the whole outcome as JSON");
  cmd.add_flag("--tap", o.tap, "print TAP version 13")->excludes(json);
}

std::string names_of_faults() {
  std::string s;
  for (auto& f : hv_faults()) s += (s.empty() ? "" : ", ") + std::string(f.name);
  return s;
}

int run_command(const options& o) {
  program p = program::load(o.image);
  machine_config c = o.config();
  machine m(p, c);
  const outcome& out = m.run();
  judgement j = judge(out);
  if (o.json) {
    std::cout << to_json(out, j, c).dump(2) << "\n";
  } else if (o.tap) {
    for (auto& line : out.log) std::cout << "# " << line << "\n";
    std::cout << tap_report({{j.verdict == verdict::pass, "tovrask guest run: " + std::string(name_of(j.verdict)) + " (" + j.reason + ")"}});
  } else {
    if (o.trace)
      for (auto& e : out.trace) std::cout << "trace: " << describe(e) << "\n";
    std::cout << text_report(out, j);
  }
  return exit_code_of(j.verdict);
}

int faults_command(const options& o) {
  program p = program::load(o.image);
  auto rows = fault_matrix(p, o.config());
  bool all = true;
  for (auto& r : rows) all = all && r.as_expected;
  if (o.json) {
    nlohmann::json a = nlohmann::json::array();
    for (auto& r : rows)
      a.push_back({{"hv_fault", r.fault->name}, {"wrong", r.fault->wrong}, {"verdict", name_of(r.judged.verdict)},
                   {"reason", r.judged.reason}, {"caught", r.caught}, {"visible", r.fault->visible},
                   {"as_expected", r.as_expected}, {"why", r.fault->why}, {"log", r.outcome.log}});
    std::cout << a.dump(2) << "\n";
  } else if (o.tap) {
    std::vector<tap_line> lines;
    for (auto& r : rows)
      lines.push_back({r.as_expected, "hv-fault " + std::string(r.fault->name) + ": " + std::string(name_of(r.judged.verdict)) +
                                          (r.fault->kind == hv_fault::none ? "" : r.caught ? ", caught" : ", not caught")});
    std::cout << tap_report(lines);
  } else {
    std::printf("%-22s %-8s %-7s %s\n", "hv-fault", "verdict", "caught", "why");
    for (auto& r : rows) {
      const char* caught = r.fault->kind == hv_fault::none ? "-" : r.caught ? "yes" : "no";
      std::string why = r.fault->visible ? std::string(r.fault->why) : "outside what the test can see: " + std::string(r.fault->why);
      if (!r.as_expected) why = "UNEXPECTED (" + r.judged.reason + "): " + why;
      std::printf("%-22s %-8s %-7s %s\n", std::string(r.fault->name).c_str(), std::string(name_of(r.judged.verdict)).c_str(), caught, why.c_str());
    }
  }
  return all ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
  CLI::App app{"tovrask: the reference machine for the tovrask test kernel"};
  app.require_subcommand(1);
  options o;

  auto* run = app.add_subcommand("run", "run IMAGE as a guest of the reference hypervisor; the exit code is the verdict");
  common_options(*run, o);
  run->add_option("--frames", o.frames, "EBX at entry: the page-frame count (default: the frames of guest memory)");
  run->add_option("--max-vaddr", o.max_vaddr, "ECX at entry: the maximum virtual address (default: the last byte of guest memory)");
  run->add_option("--hv-fault", o.hv_fault, "make the hypervisor wrong on purpose: " + names_of_faults())
      ->check([](const std::string& s) { return hv_fault_named(s) ? std::string() : "unknown kind " + s + "; one of " + names_of_faults(); });
  run->add_flag("--trace", o.trace, "print the trace before the log");

  auto* faults = app.add_subcommand("faults", "run IMAGE under every --hv-fault kind and print the matrix");
  common_options(*faults, o);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? 0 : exit_bad_input;
  }
  try {
    return run->parsed() ? run_command(o) : faults_command(o);
  } catch (const image_error& e) {
    std::fprintf(stderr, "tovrask: %s: %s\n", o.image.c_str(), e.what());
    return exit_bad_input;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tovrask: %s\n", e.what());
    return exit_code_of(verdict::error);
  }
}
